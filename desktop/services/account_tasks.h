#pragma once

// Inside the account only: running blocking work on the worker queue and
// handing its outcome back to the main loop.

#include <exception>
#include <utility>

#include "desktop/services/account.h"

namespace quorbel {

template <class T, class Work>
void Account::background(Work work, Done<T> done) {
  services_.worker.post([work = std::move(work), done = std::move(done),
                         alive = std::weak_ptr<bool>(alive_), &main = services_.main]() mutable {
    auto outcome = Outcome<T>::capture(work);
    main.post([alive = std::move(alive), done = std::move(done),
               outcome = std::move(outcome)]() mutable {
      // An account that is gone has nobody left to tell.
      if (alive.expired()) return;
      done(std::move(outcome));
    });
  });
}

// Calls `f` with the exception inside `error` as a std::exception, when it
// is one.
template <class F>
void withException(const std::exception_ptr& error, F&& f) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    f(e);
  } catch (...) {
  }
}

inline int apiStatus(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.status();
  } catch (...) {
    return 0;
  }
}

}  // namespace quorbel
