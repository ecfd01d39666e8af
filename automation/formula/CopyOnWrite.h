#pragma once
// A container that copies of the engine share until one of them changes it.
// The compiled trees and the dependency index of a large workbook weigh
// megabytes and never change once loaded, while the engine is copied once per
// design (one template opened for each). Reading goes through the const
// members; every change goes through edit(), which first makes the container
// this copy's own when another copy still uses it, so no write can reach a
// neighbour by mistake: a write without edit() does not compile.
#include <cstddef>
#include <memory>
#include <utility>

namespace vexa::formula::detail {

template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() : p_(std::make_shared<T>()) {}

  const T& operator*() const { return c(); }
  const T* operator->() const { return &c(); }
  T& edit() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

  // The reads the engine makes, forwarded so that its code reads as before.
  // (through c(): the pointer itself would hand out a writable T)
  template <class K>
  decltype(auto) operator[](const K& k) const {
    return c()[k];
  }
  std::size_t size() const { return c().size(); }
  bool empty() const { return c().empty(); }
  auto begin() const { return c().begin(); }
  auto end() const { return c().end(); }
  template <class K>
  auto find(const K& k) const {
    return c().find(k);
  }
  template <class K>
  std::size_t count(const K& k) const {
    return c().count(k);
  }
  const auto* data() const { return c().data(); }

 private:
  const T& c() const { return *p_; }
  std::shared_ptr<T> p_;
};

}  // namespace vexa::formula::detail
