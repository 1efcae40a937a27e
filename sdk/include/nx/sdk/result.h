/*
 * Carries either a value or an error out of an SDK call, with the error code alone deciding which
 * of the two it is. Callers test isOk() before they use value().
 */
#pragma once

#include <string>
#include <utility>

namespace nx::sdk {

enum class ErrorCode : int {
    noError = 0,
    networkError = -22,
    unauthorized = -1,
    internalError = -1000,
    invalidParams = -1001,
    notImplemented = -1002,
    otherError = -100,
};

struct Error {
    Error() = default;
    Error(ErrorCode errorCode, std::string errorMessage)
        : errorCode(errorCode), errorMessage(std::move(errorMessage)) {}

    ErrorCode errorCode = ErrorCode::noError;
    std::string errorMessage;
};

// The outcome of an SDK operation: a value, or an error.
template <typename Value>
class Result {
public:
    // Both constructors are implicit, so a method can simply return a value or an Error. An Error
    // whose code is noError would read as success with a default value.
    Result(Value value) : m_value(std::move(value)) {}
    Result(Error error) : m_error(std::move(error)) {}

    bool isOk() const { return m_error.errorCode == ErrorCode::noError; }
    const Value& value() const { return m_value; }
    const Error& error() const { return m_error; }

private:
    // Value-initialized, so a failed Result of a pointer type holds null. Such a Result copies the
    // bare pointer and never touches its reference count.
    Value m_value{};
    Error m_error;
};

// Needed because a member of type void cannot exist; a default-constructed one means success.
template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool isOk() const { return m_error.errorCode == ErrorCode::noError; }
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

}  // namespace nx::sdk
