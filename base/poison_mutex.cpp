/*
 * Builds the poisoned-lock text, reserving the name's length plus 14 for the suffix.
 */
#include "base/poison_mutex.hpp"

namespace base {

std::string PoisonError::message() const {
  if (name_.empty()) return "poisoned";
  std::string text;
  text.reserve(name_.size() + 14);
  text.append(name_);
  text.append(" lock poisoned");
  return text;
}

}  // namespace base
