// Memory run out for real, for the tests of what running out of memory does: a data limit lowered
// to what is in use and every small block the allocator still gives held, so that the next
// allocation fails as the system refuses it, and JSON values whose destruction needs memory.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"
#include "support/proc_files.hpp"

namespace test_support {

// Every small block the allocator still gives, linked through the blocks themselves, so that
// holding and freeing them allocates nothing more.
class Hog {
 public:
  Hog() = default;
  Hog(const Hog&) = delete;
  Hog& operator=(const Hog&) = delete;
  ~Hog() {
    while (head_) {
      Block* next = head_->next;
      ::operator delete(head_);
      head_ = next;
    }
  }

  // Takes blocks until an allocation fails; that failure leaves it.
  [[noreturn]] void take_all() {
    for (;;) {
      auto* block = static_cast<Block*>(::operator new(sizeof(Block)));
      block->next = head_;
      head_ = block;
    }
  }

 private:
  struct Block {
    Block* next;
    char rest[56];
  };
  Block* head_ = nullptr;
};

// A value of many objects, each with members: its destructor gathers them into a vector first.
inline base::Json many_objects() {
  base::Json value = base::Json::array();
  for (int i = 0; i < 4000; ++i) value.push_back(base::Json{{"id", i}, {"name", "n" + std::to_string(i)}});
  return value;
}

// Lowers the data limit to a MiB above what is in use, for a child that ends with the code of what
// failed: 0 once lowered, 5 when the limit does not read, 6 when the lower one is refused. `saved`
// gets the limit as it was.
inline int lower_data_limit(rlimit& saved) {
  if (::getrlimit(RLIMIT_DATA, &saved) != 0) return 5;
  rlimit lowered = saved;
  lowered.rlim_cur = (own_status_kib("VmData") + 1024) * 1024;
  if (::setrlimit(RLIMIT_DATA, &lowered) != 0) return 6;
  return 0;
}

// The data limit lowered to a MiB above what is in use while it lives, then as it was.
class DataLimitLowered {
 public:
  DataLimitLowered() {
    ::getrlimit(RLIMIT_DATA, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = (own_status_kib("VmData") + 1024) * 1024;
    lowered_ = ::setrlimit(RLIMIT_DATA, &lowered) == 0;
  }
  DataLimitLowered(const DataLimitLowered&) = delete;
  DataLimitLowered& operator=(const DataLimitLowered&) = delete;
  ~DataLimitLowered() { ::setrlimit(RLIMIT_DATA, &saved_); }

  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

}  // namespace test_support
