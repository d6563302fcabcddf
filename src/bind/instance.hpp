#pragma once
// Instances of the module's classes and the borrows taken of them.
//
// Layout of every instance (no __dict__, no weak-reference slot):
//
//   +--------------+----------------+--------------------+--------------------+
//   | PyObject     | C value        | BorrowFlag         | ThreadId owner     |
//   | header       | (placement new)| (unless frozen)    | (unsendable only)  |
//   +--------------+----------------+--------------------+--------------------+
//
// C is the class's binding struct (PyCookies, ...): it names the class in
// `static constexpr ClassInfo kClass` and owns the core value.

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bind/borrow_flag.hpp"
#include "bind/thread_id.hpp"

namespace qx::bind {

/// Class flags (combine with |).
enum ClassFlag : unsigned {
  kFrozen = 1u << 0,        // immutable after construction: no borrow flag
  kUnsendable = 1u << 1,    // usable only on the creating thread
  kSubclassable = 1u << 2,  // Python classes may derive from it
};

/// What the layout needs to know at compile time.
struct ClassInfo {
  const char* name;                         // "qxpyobjects.net.objects.Cookies"
  unsigned flags = 0;                       // ClassFlag bits
  const char* unsendable_name = nullptr;    // "_qxobjects::payload::PayloadIter"

  /// The class name alone ("Cookies"): __name__, __qualname__, error texts.
  [[nodiscard]] constexpr std::string_view short_name() const {
    const std::string_view full(name);
    const std::size_t dot = full.rfind('.');
    return dot == std::string_view::npos ? full : full.substr(dot + 1);
  }
};

class ClassDecl;

/// A binding struct: `static constexpr ClassInfo kClass` and
/// `static const ClassDecl& decl()` (doc and member table).
template <class C>
concept BoundClass = requires {
  { C::kClass } -> std::convertible_to<const ClassInfo&>;
  { C::decl() } -> std::same_as<const ClassDecl&>;
};

/// A binding struct whose value holds Python references: the type joins the
/// cyclic garbage collector and calls these two.
template <class C>
concept GcClass = requires(const C& c, C& m, visitproc visit, void* arg) {
  { c.traverse(visit, arg) } -> std::same_as<int>;
  { m.clear() } noexcept;
};

template <class C>
inline constexpr bool kIsFrozen = (C::kClass.flags & kFrozen) != 0;
template <class C>
inline constexpr bool kIsUnsendable = (C::kClass.flags & kUnsendable) != 0;

namespace detail {
struct Empty {};
}

/// The memory of one instance. Never constructed as a whole: the fields are
/// placement-constructed (into memory that is not zero-filled for the
/// class's own instances).
template <class C>
struct Instance {
  PyObject head;
  C value;
  [[no_unique_address]] std::conditional_t<kIsFrozen<C>, detail::Empty, BorrowFlag> flag;
  [[no_unique_address]] std::conditional_t<kIsUnsendable<C>, ThreadId, detail::Empty> owner;
};

template <class C>
[[nodiscard]] inline Instance<C>* instance_of(PyObject* obj) noexcept {
  return reinterpret_cast<Instance<C>*>(obj);
}

enum class Access : std::uint8_t { kShared, kExclusive };

namespace detail {
[[gnu::cold]] void raise_borrow_conflict(Access access) noexcept;  // RuntimeError
[[noreturn, gnu::cold]] void throw_borrow_conflict(Access access);  // internal failure
[[noreturn, gnu::cold]] void throw_sent_to_other_thread(const char* name, ThreadId current, ThreadId owner);
}  // namespace detail

/// A borrow of one instance of C, given back when the handle dies. Shared<C>
/// reads (const C&), Exclusive<C> changes (C&). Frozen classes have no flag:
/// their shared borrow costs nothing and an exclusive one does not compile.
template <class C, Access A>
class Borrow {
  static_assert(!(kIsFrozen<C> && A == Access::kExclusive), "a frozen class cannot be borrowed exclusively");

 public:
  Borrow() noexcept = default;
  Borrow(Borrow&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      give_back();
      inst_ = std::exchange(other.inst_, nullptr);
    }
    return *this;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { give_back(); }

  /// The receiver's borrow: a conflict raises RuntimeError ("Already mutably
  /// borrowed" / "Already borrowed") and gives false. `obj` must be an
  /// instance of C; it stays referenced by the caller while the handle lives.
  [[nodiscard]] bool take(PyObject* obj) {
    Instance<C>* inst = instance_of<C>(obj);
    check_owner(inst);
    if (!acquire(inst)) [[unlikely]] {
      detail::raise_borrow_conflict(A);
      return false;
    }
    inst_ = inst;
    return true;
  }

  /// A borrow of another object met on the way (an argument, the object
  /// behind a view): it cannot be refused, so a conflict is an internal
  /// failure: PanicException "Already mutably borrowed: PyBorrowError" (shared)
  /// or "Already borrowed: PyBorrowMutError" (exclusive).
  void take_or_panic(PyObject* obj) {
    Instance<C>* inst = instance_of<C>(obj);
    check_owner(inst);
    if (!acquire(inst)) [[unlikely]] detail::throw_borrow_conflict(A);
    inst_ = inst;
  }

  [[nodiscard]] PyObject* object() const noexcept { return &inst_->head; }
  /// The borrowed value; only on a handle that holds a borrow.
  [[nodiscard]] auto& value() const noexcept {
    if (inst_ == nullptr) __builtin_unreachable();
    if constexpr (A == Access::kShared) {
      return std::as_const(inst_->value);
    } else {
      return inst_->value;
    }
  }
  auto& operator*() const noexcept { return value(); }
  auto* operator->() const noexcept { return &value(); }
  explicit operator bool() const noexcept { return inst_ != nullptr; }

 private:
  static void check_owner([[maybe_unused]] Instance<C>* inst) {
    if constexpr (kIsUnsendable<C>) {
      const ThreadId current = current_thread_id();
      if (inst->owner != current) [[unlikely]] {
        detail::throw_sent_to_other_thread(C::kClass.unsendable_name, current, inst->owner);
      }
    }
  }
  static bool acquire([[maybe_unused]] Instance<C>* inst) noexcept {
    if constexpr (kIsFrozen<C>) {
      return true;
    } else if constexpr (A == Access::kShared) {
      return inst->flag.try_shared();
    } else {
      return inst->flag.try_exclusive();
    }
  }
  void give_back() noexcept {
    if constexpr (!kIsFrozen<C>) {
      if (inst_ != nullptr) {
        if constexpr (A == Access::kShared) {
          inst_->flag.release_shared();
        } else {
          inst_->flag.release_exclusive();
        }
      }
    }
    inst_ = nullptr;
  }

  Instance<C>* inst_ = nullptr;
};

template <class C>
using Shared = Borrow<C, Access::kShared>;
template <class C>
using Exclusive = Borrow<C, Access::kExclusive>;

/// An instance of C without a borrow (a receiver that borrows on its own, or
/// not at all; see exact_instance and instance in class.hpp). Valid while
/// the caller's reference lives; empty when it holds no object.
template <class C>
class Obj {
 public:
  Obj() noexcept = default;
  explicit Obj(PyObject* obj) noexcept : obj_(obj) {}
  [[nodiscard]] PyObject* get() const noexcept { return obj_; }
  [[nodiscard]] Instance<C>* instance() const noexcept { return instance_of<C>(obj_); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  /// The value of a frozen class's instance: it never changes, so reading it
  /// needs no borrow.
  [[nodiscard]] const C& value() const noexcept
    requires(kIsFrozen<C>)
  {
    return instance()->value;
  }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace qx::bind
