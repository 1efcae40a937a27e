# Fuzz target of the AMQP frame parser; seeds in corpus/amqp_parse/.
veltrona_add_fuzzer(amqp_parse_fuzzer amqp_parse_fuzzer.cpp)
target_link_libraries(amqp_parse_fuzzer PRIVATE amqp PkgConfig::RABBITMQ)
# Fuzz target of the broker address reader.
veltrona_add_fuzzer(amqp_address_fuzzer amqp_address_fuzzer.cpp)
target_link_libraries(amqp_address_fuzzer PRIVATE amqp veltrona_utils)
