// Publishing speed of amqplib's ConfirmChannel, measured the same way as
// publish.cpp measures async_amqp (see README.md beside this file): a fixed
// number of transient messages of one size, published to a direct exchange of
// its own whose queue is bounded; the time runs from the first publish to the
// last confirmation.
//
//   node publish.js --size 1024 --count 20000 --window 0 --rounds 3
//
// --window 0 publishes every message without waiting for confirmations, then
// waits for all of them; --window N keeps at most N messages unconfirmed.
// One warm-up round runs first and is not reported. Prints one line per
// round: "amqplib size=... count=... window=... round=... seconds=...
// msgs_per_s=... cpu_us_per_msg=..." (CPU time of the whole process per
// message).
'use strict';

const amqp = require('amqplib');

function parse(argv) {
  const options = {
    size: 1024,
    count: 20000,
    window: 0,
    rounds: 3,
    url: 'amqp://veltrona:relay@127.0.0.1:5672/veltro',
  };
  for (let i = 0; i + 1 < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in options)) throw new Error(`unknown option ${argv[i]}`);
    options[name] = name === 'url' ? argv[i + 1] : Number(argv[i + 1]);
  }
  if (!(options.count > 0) || !(options.rounds >= 1)) throw new Error('--count and --rounds must be positive');
  return options;
}

async function main() {
  const options = parse(process.argv.slice(2));
  // The same tuning as async_amqp: frames of up to 128 KiB, no heartbeats
  // (the C++ side does not set any), Nagle left on (neither side sets
  // TCP_NODELAY).
  const url = `${options.url}?frameMax=131072&heartbeat=0`;
  const suffix = `${process.pid}.${Date.now()}`;
  const exchange = `compare.amqplib.ex.${suffix}`;
  const queue = `compare.amqplib.q.${suffix}`;

  const connection = await amqp.connect(url);
  let failed = null;
  connection.on('error', (error) => {
    failed = error;
  });
  const channel = await connection.createConfirmChannel();
  channel.on('error', (error) => {
    failed = error;
  });
  await channel.assertExchange(exchange, 'direct', { durable: false, autoDelete: false });
  await channel.assertQueue(queue, { durable: false, autoDelete: false, arguments: { 'x-max-length': 1000 } });
  await channel.bindQueue(queue, exchange, 'bench');

  const body = Buffer.alloc(options.size, 'v');
  // The two properties that async_amqp sets; no delivery mode: transient.
  const properties = { contentType: 'application/octet-stream', contentEncoding: '8bit' };

  let settled = 0;
  let nacked = 0;
  let wanted = Infinity;
  let wake = null;
  const onConfirm = (error) => {
    if (error) nacked += 1;
    settled += 1;
    if (settled >= wanted && wake) {
      const resolve = wake;
      wake = null;
      resolve();
    }
  };
  const waitUntil = (count) => {
    if (settled >= count) return Promise.resolve();
    wanted = count;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('confirmations did not arrive within 60 s')), 60000);
      wake = () => {
        clearTimeout(timer);
        wanted = Infinity;
        resolve();
      };
    });
  };

  const round = async () => {
    const start = settled;
    const begin = process.hrtime.bigint();
    const cpuBegin = process.cpuUsage();
    for (let i = 0; i < options.count; i += 1) {
      if (options.window !== 0 && start + i - settled >= options.window) {
        await waitUntil(start + i + 1 - options.window);
      }
      channel.publish(exchange, 'bench', body, properties, onConfirm);
    }
    await waitUntil(start + options.count);
    if (failed) throw failed;
    const cpu = process.cpuUsage(cpuBegin);
    return { seconds: Number(process.hrtime.bigint() - begin) / 1e9, cpu: (cpu.user + cpu.system) / 1e6 };
  };

  try {
    await round(); // warm-up
    for (let r = 1; r <= options.rounds; r += 1) {
      const { seconds, cpu } = await round();
      console.log(
        `amqplib size=${options.size} count=${options.count} window=${options.window} round=${r} ` +
          `seconds=${seconds.toFixed(4)} msgs_per_s=${Math.round(options.count / seconds)} ` +
          `cpu_us_per_msg=${((cpu * 1e6) / options.count).toFixed(1)}`,
      );
    }
  } finally {
    try {
      await channel.deleteQueue(queue);
      await channel.deleteExchange(exchange);
      await channel.close();
    } catch (error) {
      // The channel may be gone already; the connection close below still runs.
    }
    await connection.close();
  }
  if (nacked !== 0) throw new Error(`${nacked} messages were negatively acknowledged`);
}

main().catch((error) => {
  console.error(`publish.js: ${error && error.message ? error.message : error} (is the test broker running?)`);
  process.exit(1);
});
