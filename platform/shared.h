// Words shared between the main flow and interrupt handlers.
#ifndef TKW_PLATFORM_SHARED_H
#define TKW_PLATFORM_SHARED_H

// Every load or store of a shared word is one indivisible access. On the
// emulated PC it is also an interrupt point: the machine may deliver a due
// interrupt just before it, which is what lets tests interleave a handler at
// every place the main flow could be interrupted. On DOS it costs nothing.
// `store` tells a store from a load: a run of loads alone is a poll.
#if defined(TKW_PLATFORM_DOS)
inline void InterruptPoint(bool) {}
#else
void InterruptPoint(bool store);
#endif

template <typename T>
class Shared {
 public:
  constexpr Shared() : value_() {}
  constexpr explicit Shared(T initial) : value_(initial) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T Load() const {
    InterruptPoint(false);
    return value_;
  }
  void Store(T value) {
    InterruptPoint(true);
    value_ = value;
  }

  operator T() const { return Load(); }
  Shared& operator=(T value) {
    Store(value);
    return *this;
  }

 private:
  volatile T value_;
};

#endif  // TKW_PLATFORM_SHARED_H
