#pragma once
// What travels on an event bus: a name and a payload of any type. An event is
// made once by its publisher, shared (never copied) by every subscriber
// queue it is handed to, and lives until the last handler is done with it.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace robot {

// A read-only view of bytes that keeps the buffer it points into alive, so a
// receive buffer can be published without a copy.
struct ByteView {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {data, size}; }
};

struct Event {
  std::string name;
  std::any data;
};

using EventPtr = std::shared_ptr<const Event>;

// A handler gets the payload of each event of its name.
using Handler = std::function<void(const std::any& data)>;

}  // namespace robot
