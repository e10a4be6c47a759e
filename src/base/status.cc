#include "base/status.h"

namespace vex::base {

Status Status::Error(ErrorKind kind, std::string message) {
  return Status(std::make_shared<const Rep>(Rep{kind, std::move(message), nullptr}));
}

std::string Status::message() const {
  if (!rep_) return {};
  if (!rep_->cause) return rep_->phrase;
  std::string cause = rep_->cause->message();
  if (cause.empty()) return rep_->phrase;  // a mark (see status.h) adds no text
  return rep_->phrase + ": " + cause;
}

const std::string& Status::phrase() const {
  static const std::string kEmpty;
  return rep_ ? rep_->phrase : kEmpty;
}

bool Status::Is(const Status& sentinel) const {
  if (sentinel.ok()) return ok();
  for (const Status* s = this; s && !s->ok(); s = s->cause()) {
    if (s->rep_ == sentinel.rep_) return true;
  }
  return false;
}

Status Status::Wrap(std::string phrase) const { return Wrap(kind(), std::move(phrase)); }

Status Status::Wrap(ErrorKind kind, std::string phrase) const {
  if (ok()) return *this;
  return Status(
      std::make_shared<const Rep>(Rep{kind, std::move(phrase), std::make_shared<const Status>(*this)}));
}

Status Wrap(std::string phrase, const Status& cause) { return cause.Wrap(std::move(phrase)); }

}  // namespace vex::base
