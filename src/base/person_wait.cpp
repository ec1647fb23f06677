#include "base/person_wait.hpp"

#include <utility>

namespace base {
namespace person_wait_detail {

thread_local PersonWaitLetGo* t_current_item = nullptr;

}  // namespace person_wait_detail

PersonWaitLetGo::PersonWaitLetGo(std::function<void()> let_go)
    : let_go_(std::move(let_go)), outer_(person_wait_detail::t_current_item) {
  person_wait_detail::t_current_item = this;
}

PersonWaitLetGo::~PersonWaitLetGo() { person_wait_detail::t_current_item = outer_; }

void about_to_wait_for_person() {
  PersonWaitLetGo* item = person_wait_detail::t_current_item;
  if (item == nullptr) return;
  // Taken first: the line may run this thread's next item before let_go returns.
  std::function<void()> let_go = std::exchange(item->let_go_, nullptr);
  if (let_go) let_go();
}

}  // namespace base
