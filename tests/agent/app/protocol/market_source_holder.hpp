// A fake market source started on a rig's runtime, stopped on it when the holder goes (before the
// rig's runtime does, as a member of the rig).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>

#include "base/runtime.hpp"
#include "fakes/fake_market_source.hpp"

namespace agent::app::market_source_holder {

struct MarketSourceHolder {
  explicit MarketSourceHolder(base::Runtime& runtime)
      : runtime(runtime),
        source(boost::asio::co_spawn(runtime.executor(), fakes::FakeMarketSource::start(),
                                     boost::asio::use_future)
                   .get()) {}
  ~MarketSourceHolder() {
    boost::asio::co_spawn(
        runtime.executor(),
        [s = source]() -> boost::asio::awaitable<void> {
          s->stop();
          co_return;
        },
        boost::asio::use_future)
        .get();
  }
  MarketSourceHolder(const MarketSourceHolder&) = delete;
  MarketSourceHolder& operator=(const MarketSourceHolder&) = delete;

  base::Runtime& runtime;
  std::shared_ptr<fakes::FakeMarketSource> source;
};

}  // namespace agent::app::market_source_holder
