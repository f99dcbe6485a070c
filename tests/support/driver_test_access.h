/*
 * Reaches past a Driver's private members so tests can set or read its sequence counter, stick
 * values and sockets, and call its receive and video steps directly. The counter and the video
 * socket go through the driver's own cmdMutex and videoMutex, while sticks, the request socket and
 * the addresses are read or written with no lock taken.
 */
#pragma once
// Reaches into a Driver for tests: its counter, its sticks, its sockets and
// its internal steps.

#include <mutex>

#include "drone/driver.h"

namespace drone {

struct DriverTestAccess {
  static void setSeq(Driver& d, std::int16_t v) {
    std::lock_guard lock(d.cmdMutex);
    d.seq = v;
  }
  static std::int16_t seq(Driver& d) {
    std::lock_guard lock(d.cmdMutex);
    return d.seq;
  }
  // Lets a test hold the same lock that setSeq and seq take, so it can keep the counter still
  // while it checks something.
  static std::mutex& cmdMutex(Driver& d) { return d.cmdMutex; }
  static void setSticks(Driver& d, const Sticks& s) {
    d.rx = s.rx;
    d.ry = s.ry;
    d.lx = s.lx;
    d.ly = s.ly;
    d.throttle = s.throttle;
  }
  static Sticks sticks(const Driver& d) { return {d.rx, d.ry, d.lx, d.ly, d.throttle}; }
  // Puts the given socket in place of the driver's command socket without running any of the
  // driver's own setup.
  static void setReqConn(Driver& d, std::shared_ptr<platform::UdpSocket> s) {
    d.reqConn = std::move(s);
  }
  static std::shared_ptr<platform::UdpSocket> reqConn(const Driver& d) { return d.reqConn; }
  static std::shared_ptr<platform::UdpSocket> videoConn(Driver& d) {
    std::lock_guard lock(d.videoMutex);
    return d.videoConn;
  }
  static const std::string& reqAddr(const Driver& d) { return d.reqAddr; }
  static const std::string& respPort(const Driver& d) { return d.respPort; }
  // These three call the driver's private steps once, on the caller's thread.
  static platform::Error processVideo(Driver& d) { return d.processVideo(); }
  static platform::Error handleResponse(Driver& d) { return d.handleResponse(); }
  static void handleDatagram(Driver& d, const std::shared_ptr<ReceiveBuffer>& buf,
                             std::size_t received) {
    d.handleDatagram(buf, received);
  }
};

}  // namespace drone
