#pragma once
// The drone link's driver: the device that brings the link up and down, sends
// the drone its commands, decodes what the drone sends into events on the
// bus it carries, and receives the video. The wire format is in protocol.h,
// the outgoing packets in packets.h.
//
// Threads of the link, each started once and never joined (they end with the
// process): the response loop (reads the command socket), the stick loop
// (a stick packet about every 20 ms) and the video loop (reads the video
// socket). After Halt they keep running and report every failed read or
// write until the process ends.

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drone/packets.h"
#include "drone/protocol.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/udp.h"
#include "robot/event_bus.h"
#include "robot/robot.h"

namespace drone {

// Where the driver prints and what clock it reads; the system's by default.
struct DriverEnvironment {
  platform::Console* console = nullptr;
  const platform::Clock* clock = nullptr;

  static DriverEnvironment System();
};

class Driver final : public robot::Device,
                     public std::enable_shared_from_this<Driver> {
 public:
  // The device contract.
  std::shared_ptr<robot::Connection> Connection() override;
  platform::Error Halt() override;
  std::string Name() override;
  void SetName(std::string n) override;
  platform::Error Start() override;

  // Commands. Each writes one datagram on the command socket and returns the
  // write's error.
  platform::Error StartVideo();
  platform::Error SetVideoEncoderRate(VideoBitRate rate);
  platform::Error SendStickCommand();
  platform::Error SendDateTime();
  platform::Error SendCommand(std::string_view cmd);

  // Decodes the payload of a flight-status message. The record is never
  // null, also when the error is set.
  platform::Result<std::shared_ptr<const FlightData>> ParseFlightData(
      std::span<const std::uint8_t> b);

  // Starts a packet: bytes 0-6 (start byte, size field, CRC-8, packet type,
  // message id). The error is always empty.
  platform::Result<Bytes> createPacket(std::int16_t cmd, std::uint8_t pktType,
                                       std::int16_t len);

  // The event bus's operations, passed on unchanged.
  void AddEvent(const std::string& n);
  void DeleteEvent(const std::string& n);
  std::string Event(const std::string& n) const;
  std::map<std::string, std::string> Events() const;
  platform::Error On(const std::string& n, robot::Handler handler);
  platform::Error Once(const std::string& n, robot::Handler handler);
  void Publish(const std::string& n, std::any data);
  // Holds the hand-out of events until ReleaseEvents: the link starts, and
  // may hear the drone, before its consumers have registered.
  void HoldEvents();
  void ReleaseEvents();
  std::shared_ptr<robot::SubscriberQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<robot::SubscriberQueue>& queue);

 private:
  friend std::shared_ptr<Driver> NewDriver(std::string port,
                                           DriverEnvironment env);
  friend struct DriverTestAccess;
  Driver() = default;

  platform::Error processVideo();
  platform::Error handleResponse();
  // Acts on one datagram read from the command socket into `buf`.
  void handleDatagram(const std::shared_ptr<ReceiveBuffer>& buf,
                      std::size_t received);
  void handleMessage(const std::shared_ptr<ReceiveBuffer>& buf,
                     std::size_t received);
  void publishNamed(const std::string& event, std::any data);
  void responseLoop();
  void stickLoop();
  void videoLoop();
  std::int16_t advanceSeq();  // takes cmdMutex
  void print(std::string_view line) const;

  std::string name;
  std::string reqAddr;
  // Set by Start before any thread of the link starts; never replaced.
  std::shared_ptr<platform::UdpSocket> reqConn;
  std::shared_ptr<platform::UdpSocket> videoConn;  // guarded by videoMutex
  std::string respPort;
  // Serialises the build and send of the stick and date-and-time packets and
  // every advance of seq.
  std::mutex cmdMutex;
  std::int16_t seq = 0;  // guarded by cmdMutex
  float rx = 0, ry = 0, lx = 0, ly = 0, throttle = 0;  // never changed
  std::shared_ptr<robot::EventBus> eventer;

  DriverEnvironment env;
  // Orders the opening of the video socket against Halt, so that an answer
  // of the drone during the stop cannot open a socket that nobody closes.
  std::mutex videoMutex;
  bool halted = false;  // guarded by videoMutex
};

// A driver whose command socket will use the local port `port`.
std::shared_ptr<Driver> NewDriver(std::string port);
std::shared_ptr<Driver> NewDriver(std::string port, DriverEnvironment env);

}  // namespace drone
