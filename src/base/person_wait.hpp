// Work that runs in a line, one item after the other (the page's synchronous commands), need not
// hold the items after it while it waits for the person: a call about to wait a person's time
// (an unlock prompt of the desktop's keyring) says so first, and the line goes on without it.
#pragma once

#include <functional>

namespace base {

// The current thread's item of such a line is about to wait for the person: the line hands its
// later items on at once. Once per item; nothing happens on a thread that runs no such item.
void about_to_wait_for_person();

// While alive, the current thread runs an item of a line; `let_go` hands the line on, at most once,
// when the item calls about_to_wait_for_person().
class PersonWaitLetGo {
 public:
  explicit PersonWaitLetGo(std::function<void()> let_go);
  ~PersonWaitLetGo();
  PersonWaitLetGo(const PersonWaitLetGo&) = delete;
  PersonWaitLetGo& operator=(const PersonWaitLetGo&) = delete;

 private:
  friend void about_to_wait_for_person();
  std::function<void()> let_go_;
  PersonWaitLetGo* outer_;
};

}  // namespace base
