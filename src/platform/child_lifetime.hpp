#pragma once
// Children that must not end with this program. A flash write or erase cut in the middle leaves
// a device that does not start; when the program itself is ended from outside (killed, or its
// console closed, which Windows follows with the end of the process after about five seconds),
// the esptool that writes must run to its end all the same.
//
// On POSIX nothing ends a child with its parent. On Windows each child's job normally ends with
// the program's last handle to it; a child started inside this scope gets a job that does not,
// so only an explicit end (ChildProcess::terminate, a cancel) stops it, still together with
// everything it started. On both, such a child's output goes to a file with no name rather than
// a pipe: a pipe whose reader is gone fails the next write, and esptool dies of that.

namespace ordelt {

// While one lives, the children the calling thread starts outlive the program. Scopes nest;
// they belong to the thread that made them.
class ChildrenOutliveProgram {
 public:
  ChildrenOutliveProgram() { ++depth_; }
  ~ChildrenOutliveProgram() { --depth_; }
  ChildrenOutliveProgram(const ChildrenOutliveProgram&) = delete;
  ChildrenOutliveProgram& operator=(const ChildrenOutliveProgram&) = delete;

  // Whether a scope lives on the calling thread.
  static bool active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

} // namespace ordelt
