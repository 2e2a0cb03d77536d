// Integration tests: our client against our server over 127.0.0.1 in one
// process. The server serves the bundled CID model (or a model built here)
// on the real clock; the server tests' fixture provides the serving loop
// and the log recorder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "client/client.hpp"
#include "scl/model.hpp"
#include "server/fixture.hpp"
#include "server/server.hpp"

namespace ostrel::integration {

using namespace std::chrono_literals;
using model::FC;
using model::ObjectReference;
using mms::Value;
using server::testing::eventually;

// The model of testdata/simpleIO_direct_control.cid.
inline std::shared_ptr<model::Model> cidModel() {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
  EXPECT_TRUE(m) << m.error().Text();
  if (!m) return std::make_shared<model::Model>();
  return std::shared_ptr<model::Model>(std::move(*m));
}

// A server serving m on 127.0.0.1 on the system clock until destroyed.
struct Live : server::testing::Served {
  explicit Live(std::shared_ptr<model::Model> m = cidModel(), server::Options opts = {})
      : Served(std::move(m), withSystemClock(std::move(opts))) {}

  // A new association to the server.
  std::unique_ptr<client::Client> Dial() {
    auto c = client::Dial(Context::WithTimeout(Context(), 20s), address,
                          {.connectTimeout = 10s, .logger = log::Logger(log::Discard())});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

 private:
  static server::Options withSystemClock(server::Options opts) {
    if (opts.clock == nullptr) opts.clock = &SystemClock();
    return opts;
  }
};

inline Context deadline() { return Context::WithTimeout(Context(), 20s); }

}  // namespace ostrel::integration
