// What an operation above the platform gives back: its value, or what went
// wrong as a kind (for the code that decides) and a text (for the person who
// reads it). Every layer that adds context keeps the kind and puts its own
// words in front: "cannot write the ledger: No space left on device".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolv {

enum class FailureKind {
    Io,           // a file or a device could not be read or written
    NoSpace,      // a file system is full
    Busy,         // another program holds it (a second station on one ledger)
    NotFound,     // it is not there (any more)
    Invalid,      // what was read is not what it should be (a damaged file, a bad reply)
    Usage,        // what the user gave cannot be used (a setting, an argument)
    Gone,         // the device went away
    Interrupted,  // a stop was asked
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    std::string text;

    // The same error, with the caller's context before it.
    Failure Context(const std::string& what) const { return Failure{kind, what + ": " + text}; }
};

template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}        // NOLINT: a value is a result
    Result(Failure error) : state_(std::move(error)) {}  // NOLINT: so is an error

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & { return std::get<0>(state_); }
    const T& Value() const& { return std::get<0>(state_); }
    T&& Value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    const Failure& Err() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

// An operation that has no value to give back.
template <>
class Result<void> {
public:
    Result() = default;
    Result(Failure error) : error_(std::move(error)) {}  // NOLINT: an error is a result

    bool Ok() const { return !error_.has_value(); }
    explicit operator bool() const { return Ok(); }
    const Failure& Err() const { return *error_; }

private:
    std::optional<Failure> error_;
};

using Status = Result<void>;

}  // namespace tolv
