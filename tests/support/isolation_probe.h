#pragma once
// The probe behind the refusal to open sockets outside a private network
// namespace (see scripts/in-netns), for the test main and the fuzz targets.
// It needs only the platform library, so the fuzz build, which has no
// GoogleTest, uses it too.

namespace support {

// nullptr inside such a namespace; else what gives the network away.
const char* FindIsolationProblem();

}  // namespace support
