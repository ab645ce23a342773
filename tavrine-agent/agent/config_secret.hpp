// A text that holds a secret: its bytes are overwritten with zeros whenever a value is released
// (replaced, cleared, moved from or dropped). It has no printable form; callers that must show
// something show whether it is present.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace tavrine_agent::agent::config {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  explicit SecretString(std::string&& text) : text_(std::move(text)) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // The secret itself, for the code that must use it (signing, fetching, writing the file).
  std::string_view expose() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.text_ == b.text_;
  }

 private:
  void wipe() noexcept {
    // The whole buffer, not just the current length: a shorter value may follow a longer one.
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string text_;
};

}  // namespace tavrine_agent::agent::config
