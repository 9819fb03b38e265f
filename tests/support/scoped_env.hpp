#pragma once
// Sets (or, given no value, removes) an environment variable for the life of the object and
// restores what was there. The time zone is read again each time, so TZ changes take effect.
// The same on Windows, where the C runtime's own copy of the environment is changed with the
// process's.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ordelt::testing {

// The variable the system's temporary folder is taken from: TMPDIR, or on Windows TMP, which
// GetTempPath reads first.
#ifdef _WIN32
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif

// Sets `name` to `value`, or removes it given none.
inline void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable here, so none can be set empty.
  (void)::_putenv_s(name.c_str(), value ? value : "");
  ::_tzset();
#else
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
  ::tzset();
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() { apply(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const char* value) { setEnv(name_, value); }

  std::string name_;
  std::optional<std::string> old_;
};

} // namespace ordelt::testing
