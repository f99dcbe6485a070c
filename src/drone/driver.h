#pragma once
// The drone link: the driver for the drone's binary UDP protocol.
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

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/udp.h"
#include "robot/event_bus.h"
#include "robot/robot.h"

namespace drone {

// Protocol constants. messageStart opens every packet in both directions;
// the others are message ids.
inline constexpr int messageStart = 0xCC;
inline constexpr int wifiMessage = 0x1A;
inline constexpr int videoEncoderRateCommand = 0x20;
inline constexpr int videoStartCommand = 0x25;
inline constexpr int exposureCommand = 0x34;
inline constexpr int lightMessage = 0x35;
inline constexpr int timeCommand = 0x46;
inline constexpr int logMessage = 0x50;  // as the id 0x1050 only
inline constexpr int stickCommand = 0x50;
inline constexpr int takeoffCommand = 0x54;
inline constexpr int landCommand = 0x55;
inline constexpr int flightMessage = 0x56;
inline constexpr int flipCommand = 0x5C;

// The drone's video encoder rates. Any value of the type is accepted; only
// its low byte goes on the wire.
enum VideoBitRate : std::int64_t {
  VideoBitRateAuto = 0,
  VideoBitRate1M = 1,
  VideoBitRate15M = 2,
  VideoBitRate2M = 3,
  VideoBitRate3M = 4,
  VideoBitRate4M = 5,
};

// The drone's flight status, as it sends it: no scaling, no range checks.
struct FlightData {
  std::int16_t batteryLow = 0;
  std::int16_t batteryLower = 0;
  std::int8_t batteryPercentage = 0;
  std::int16_t batteryState = 0;
  std::int8_t cameraState = 0;
  std::int16_t downVisualState = 0;
  std::int16_t droneBatteryLeft = 0;
  std::int16_t droneFlyTimeLeft = 0;
  std::int16_t droneHover = 0;
  std::int16_t eMOpen = 0;
  std::int16_t eMSky = 0;
  std::int16_t eMGround = 0;
  std::int16_t eastSpeed = 0;
  std::int16_t electricalMachineryState = 0;
  std::int16_t factoryMode = 0;
  std::int8_t flyMode = 0;
  std::int16_t flySpeed = 0;  // not in the message; always 0
  std::int16_t flyTime = 0;
  std::int16_t frontIn = 0;
  std::int16_t frontLSC = 0;
  std::int16_t frontOut = 0;
  std::int16_t gravityState = 0;
  std::int16_t groundSpeed = 0;
  std::int16_t height = 0;
  std::int8_t imuCalibrationState = 0;
  std::int16_t imuState = 0;
  std::int16_t lightStrength = 0;  // not in the message; always 0
  std::int16_t northSpeed = 0;
  std::int16_t outageRecording = 0;
  std::int16_t powerState = 0;
  std::int16_t pressureState = 0;
  std::int16_t smartVideoExitMode = 0;  // not in the message; always 0
  std::int16_t temperatureHeight = 0;
  std::int8_t throwFlyTimer = 0;
  std::int16_t wifiDisturb = 0;   // not in the message; always 0
  std::int16_t wifiStrength = 0;  // not in the message; always 0
  std::int16_t windState = 0;

  bool operator==(const FlightData&) const = default;
};

// The drone's Wi-Fi report.
struct WifiData {
  std::int16_t Disturb = 0;
  std::int16_t Strength = 0;
};

using Bytes = std::vector<std::uint8_t>;

// The five stick values; 0.0 is the centre, -1.0 and +1.0 the ends.
struct Sticks {
  float rx = 0, ry = 0, lx = 0, ly = 0, throttle = 0;
};

// Wire forms of the outgoing packets, built whole from their inputs.
std::int16_t stickAxisValue(float stick);
Bytes videoStartPacket();
Bytes encoderRatePacket(std::int16_t seq, VideoBitRate rate);
Bytes stickPacket(const Sticks& sticks, const platform::ClockReading& now);
Bytes dateTimePacket(std::int16_t seq, const platform::ClockReading& now);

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
  void handleDatagram(const std::shared_ptr<std::array<std::uint8_t, 2048>>& buf,
                      std::size_t received);
  void handleMessage(const std::shared_ptr<std::array<std::uint8_t, 2048>>& buf,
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
