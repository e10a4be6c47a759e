// Status and Result<T>: the one error type of the program.
//
// Every fallible operation returns a Status (or a Result<T> that carries a
// value or a Status). A failed Status has a kind that callers can test, a
// message, and optionally the cause it wraps. Wrapping reads like
//   return Wrap("failed to load lock file", st);
// and the full text is then "failed to load lock file: <cause text>".
// Status is a value type; copies share the immutable cause chain, so they are
// cheap and safe to pass between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vex::base {

enum class ErrorKind {
  kOk = 0,
  kInvalid,      // bad input: arguments, names, malformed documents
  kNotFound,     // a file, tag, manifest or entry that does not exist
  kIO,           // local file-system failures
  kNetwork,      // transport failures: connect, TLS, time-outs
  kAuth,         // authentication or authorisation refused
  kRegistry,     // the registry answered with an error status
  kCancelled,    // the operation's context was cancelled
  kLockFile,     // the lock file could not be read or parsed
  kReported,     // a failure the command has already told the user about in full
  kInterrupted,  // a signal stopped the command after it undid its work; the text says what stayed
  kInternal,     // everything else
};

class Status {
 public:
  // The default Status is OK.
  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(ErrorKind kind, std::string message);
  static Status Invalid(std::string message) { return Error(ErrorKind::kInvalid, std::move(message)); }
  static Status NotFound(std::string message) { return Error(ErrorKind::kNotFound, std::move(message)); }
  static Status IOError(std::string message) { return Error(ErrorKind::kIO, std::move(message)); }
  static Status Internal(std::string message) { return Error(ErrorKind::kInternal, std::move(message)); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const = delete;  // use ok(); a bare bool test reads backwards

  // The kind of this error. A wrapping error takes its cause's kind unless
  // given one of its own, so IsNotFound() sees through wrapping.
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOk; }
  bool IsNotFound() const { return kind() == ErrorKind::kNotFound; }
  bool IsInvalid() const { return kind() == ErrorKind::kInvalid; }
  bool IsLockFile() const { return kind() == ErrorKind::kLockFile; }
  bool IsReported() const { return kind() == ErrorKind::kReported; }
  bool IsInterrupted() const { return kind() == ErrorKind::kInterrupted; }

  // The full text: this error's phrase followed by ": " and the cause's text.
  // Empty for OK.
  std::string message() const;
  // Only this level's phrase, without the cause.
  const std::string& phrase() const;
  // The wrapped cause, or nullptr.
  const Status* cause() const { return rep_ ? rep_->cause.get() : nullptr; }
  // True when this error, or any cause in its chain, is `sentinel` itself (a
  // copy of it): a fixed error a module hands out and its callers test for.
  // A sentinel with an empty text is a mark: wrapped at the root of a chain,
  // it adds nothing to the message, only what callers can test.
  bool Is(const Status& sentinel) const;

  // Returns a new error "phrase: <this>" with this Status as its cause.
  Status Wrap(std::string phrase) const;
  Status Wrap(ErrorKind kind, std::string phrase) const;

 private:
  struct Rep {
    ErrorKind kind;
    std::string phrase;
    std::shared_ptr<const Status> cause;  // null when this is the root cause
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Wrap(phrase, cause) reads as "phrase: cause". Wrapping an OK status gives OK.
Status Wrap(std::string phrase, const Status& cause);

// Result<T>: either a value or a failed Status.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT(google-explicit-constructor)
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    if (status_.ok()) status_ = Status::Internal("Result constructed from an OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace vex::base

// Early-return helpers for the common "check and pass up" pattern.
#define VEX_RETURN_IF_ERROR(expr)         \
  do {                                    \
    ::vex::base::Status _vex_st = (expr); \
    if (!_vex_st.ok()) return _vex_st;    \
  } while (0)
