// TKW_COMn set to a host device or to "list", and what tkw makes of a
// device it cannot have.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostio/device_checks.h"
#include "hostio/port_listing.h"
#include "hostserial/pty.h"
#include "station/station.h"
#include "support/pc_config.h"
#include "support/tkw_process.h"

namespace tkw::station {
namespace {

using wire::ClockMode;
using Env = std::map<std::string, std::string>;
constexpr auto Read = tkw::test::ReadPcConfigFrom;

TEST(HostDeviceConfigTest, APathIsAHostDeviceAndListAsksForTheList) {
  std::string error;
  auto config = Read({{"TKW_COM1", "/dev/ttyUSB0"},
                      {"TKW_COM3", "/dev/serial/by-id/usb-x-if00-port0"},
                      {"TKW_CLOCK", "real"}},
                     &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->com[0], ComAttachment::kHostDevice);
  EXPECT_EQ(config->device[0], "/dev/ttyUSB0");
  EXPECT_EQ(config->com[1], ComAttachment::kModem);
  EXPECT_EQ(config->com[2], ComAttachment::kHostDevice);
  EXPECT_EQ(config->device[2], "/dev/serial/by-id/usb-x-if00-port0");
  EXPECT_FALSE(config->list_host_ports);

  config = Read({{"TKW_COM4", "list"}}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_TRUE(config->list_host_ports);
}

TEST(HostDeviceConfigTest, FastClockIsRefusedWithAHostDevice) {
  std::string error;
  EXPECT_FALSE(Read({{"TKW_COM2", "/dev/ttyUSB0"}, {"TKW_CLOCK", "fast"}}, &error));
  EXPECT_EQ(error,
            "tkw: TKW_CLOCK=fast cannot run with a host device (TKW_COM2=/dev/ttyUSB0), "
            "which keeps wall time; use TKW_CLOCK=real");
  // The default clock is the real one.
  auto config = Read({{"TKW_COM2", "/dev/ttyUSB0"}}, &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->clock_mode, ClockMode::kReal);
}

test::TkwResult RunWithDevice(const std::string& path) {
  test::TkwOptions options;
  options.args = {"/p", "/q"};
  options.env = {{"TKW_COM2", path}, {"TKW_CLOCK", "real"}};
  return test::RunTkwProcess(options);
}

TEST(HostDeviceConfigTest, MissingDeviceEndsTheRunBeforeItStarts) {
  const auto result = RunWithDevice("/dev/tkw-no-such-device");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "tkw: TKW_COM2=/dev/tkw-no-such-device: no such device\n");
}

TEST(HostDeviceConfigTest, BusyDeviceEndsTheRunBeforeItStarts) {
  test::Pty pty;
  const int holder = test::OpenRawTerminal(pty.path(), B9600);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto result = RunWithDevice(pty.path());
  close(holder);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors,
            "tkw: TKW_COM2=" + pty.path() + ": busy: another program is using it\n");
}

// One device under two names on two COM ports is said as such, in the
// names the user typed, and not as a device some other program holds.
TEST(HostDeviceConfigTest, OneDeviceUnderTwoNamesIsOneDevice) {
  test::Pty pty;
  const std::string directory = test::MakeTempDirectory();
  const std::string link = directory + "/by-id-modem";
  std::filesystem::create_symlink(pty.path(), link);
  std::string doubled = pty.path();
  doubled.insert(doubled.rfind('/'), "/");  // /dev/pts//N
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"--port=" + pty.path(), "--com3=" + doubled, "/q"}, {},
       "tkw: --com3=" + doubled + " is the same device as --port=" + pty.path() +
           ": one device can be on one COM port\n"},
      {{"--com4=" + link, "/q"}, {{"TKW_COM1", pty.path()}},
       "tkw: --com4=" + link + " is the same device as TKW_COM1=" + pty.path() +
           ": one device can be on one COM port\n"},
  };
  for (const Case& c : cases) {
    test::TkwOptions options;
    options.args = c.args;
    options.env = c.env;
    options.env["TKW_CLOCK"] = "real";
    const auto result = test::RunTkwProcess(options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, c.line);
  }
  EXPECT_TRUE(hostio::SameDevice(pty.path(), doubled));
  EXPECT_TRUE(hostio::SameDevice(link, pty.path()));
  test::Pty other;
  EXPECT_FALSE(hostio::SameDevice(other.path(), pty.path()));
  EXPECT_FALSE(hostio::SameDevice("/dev/tkw-no-such-device", pty.path()));
  std::filesystem::remove_all(directory);
}

// What the user typed reaches the terminal as text, in a whole run too.
TEST(HostDeviceConfigTest, ADeviceThatIsNoneIsNamedEscaped) {
  test::TkwOptions options;
  options.args = {"--port=/dev/tkw-\x1b]0;x\x07", "/q"};
  options.env = {{"TKW_CLOCK", "real"}};
  const auto result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.errors, "tkw: --port=/dev/tkw-\\e]0;x\\x07: no such device\n");
}

TEST(HostDeviceConfigTest, FastClockWithADeviceIsABadConfiguration) {
  test::TkwOptions options;
  options.env = {{"TKW_COM1", "/dev/ttyUSB0"}};  // TKW_CLOCK=fast by default here
  const auto result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_NE(result.errors.find("TKW_CLOCK=fast cannot run with a host device"),
            std::string::npos);
}

// Whatever ports this host has, the run gives exactly the listing of them,
// in either form, and nothing else: no PC is built, so neither the trace
// nor the event stream it was given is opened, and no DOS console writes.
TEST(HostDeviceConfigTest, ListShowsThePortsAndRunsNothing) {
  std::string reason;
  const auto ports = hostio::ListHostSerialPorts(&reason);
  ASSERT_TRUE(ports) << reason;
  const std::string directory = test::MakeTempDirectory();
  const std::string trace = directory + "/trace";
  const std::string events = directory + "/events";
  struct Form {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listing;
  };
  const Form forms[] = {
      {{"/p"}, {{"TKW_COM1", "list"}}, hostio::FormatPortListing(*ports, "tkw")},
      {{"--list-ports", "/p"}, {}, hostio::FormatPortListing(*ports, "tkw")},
      {{"--list-ports=json", "/p"}, {}, hostio::PortListingJson(*ports)},
  };
  for (const Form& form : forms) {
    test::TkwOptions options;
    options.args = form.args;
    options.env = form.env;
    options.env["TKW_CLOCK"] = "real";
    options.env["TKW_TRACE"] = trace;
    options.env["TKW_EVENTS"] = events;
    const auto result = test::RunTkwProcess(options);
    EXPECT_EQ(result.exit_code, 0) << form.args[0];
    EXPECT_EQ(result.errors, "") << form.args[0];
    EXPECT_EQ(result.output, form.listing) << form.args[0];
    EXPECT_FALSE(std::filesystem::exists(trace)) << form.args[0];
    EXPECT_FALSE(std::filesystem::exists(events)) << form.args[0];
  }
  // The form for programs parses, and names each port the one for people
  // starts a block with.
  const auto parsed = nlohmann::json::parse(hostio::PortListingJson(*ports));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), ports->size());
  for (std::size_t i = 0; i < ports->size(); ++i) {
    EXPECT_EQ(parsed[i]["path"], (*ports)[i].path);
  }
  std::filesystem::remove_all(directory);
}

// Both forms of the listing say everything known of a port, and only that:
// a USB adapter with a stable name, a built-in port, a Bluetooth port.
TEST(PortListingTest, BothFormsNameWhatIsKnownOfEachPort) {
  hostio::SerialPortInfo usb;
  usb.path = "/dev/ttyUSB0";
  usb.description = "FT232R USB UART";
  usb.transport = hostio::PortTransport::kUsb;
  usb.vendor_id = 0x0403;
  usb.product_id = 0x6001;
  usb.bus = 1;
  usb.address = 5;
  usb.manufacturer = "FTDI";
  usb.product = "FT232R USB UART";
  usb.serial_number = "A1";
  usb.aliases = {"/dev/serial/by-id/usb-FTDI_A1-if00-port0"};
  hostio::SerialPortInfo native;
  native.path = "/dev/ttyS0";
  hostio::SerialPortInfo bluetooth;
  bluetooth.path = "/dev/rfcomm0";
  bluetooth.transport = hostio::PortTransport::kBluetooth;
  bluetooth.bluetooth_address = "00:11:22:33:44:55";
  const std::vector<hostio::SerialPortInfo> ports = {usb, native, bluetooth};

  EXPECT_EQ(hostio::FormatPortListing(ports, "tkw"),
            "/dev/ttyUSB0  FT232R USB UART\n"
            "    USB vendor 0403 product 6001, bus 1 address 5\n"
            "    manufacturer FTDI\n"
            "    product FT232R USB UART\n"
            "    serial number A1\n"
            "    also /dev/serial/by-id/usb-FTDI_A1-if00-port0\n"
            "/dev/ttyS0\n"
            "    built-in port (it may have no hardware behind it)\n"
            "/dev/rfcomm0\n"
            "    Bluetooth 00:11:22:33:44:55\n");
  EXPECT_EQ(hostio::FormatPortListing({}, "tkw-modem"), "tkw-modem: no serial ports found\n");

  const std::string json = hostio::PortListingJson(ports);
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
  EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(R"([
      {"path": "/dev/ttyUSB0", "description": "FT232R USB UART", "transport": "usb",
       "vendor_id": "0403", "product_id": "6001", "bus": 1, "address": 5,
       "manufacturer": "FTDI", "product": "FT232R USB UART", "serial_number": "A1",
       "aliases": ["/dev/serial/by-id/usb-FTDI_A1-if00-port0"]},
      {"path": "/dev/ttyS0", "description": "", "transport": "native", "aliases": []},
      {"path": "/dev/rfcomm0", "description": "", "transport": "bluetooth",
       "bluetooth_address": "00:11:22:33:44:55", "aliases": []}])"));
  EXPECT_EQ(hostio::PortListingJson({}), "[]\n");
}

}  // namespace
}  // namespace tkw::station

namespace tkw::station {
namespace {

// TKW_ADAPTER: read into the configuration, or refused in one line with exit
// code 2 before anything runs (also beside a host device, which has an
// adapter of its own).
struct AdapterCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* error;  // nullptr: a good value, the run goes on
};

TEST(AdapterConfigTest, GoodValuesAreReadAndBadOnesEndTheRun) {
  std::string error;
  auto config = Read({{"TKW_ADAPTER", "latency:4,packet:62"}}, &error);
  ASSERT_TRUE(config) << error;
  ASSERT_TRUE(config->adapter);
  EXPECT_EQ(config->adapter->latency, 4 * wire::kMillisecond);
  EXPECT_EQ(config->adapter->packet, 62u);
  EXPECT_EQ(config->adapter->tx_buffer, 128u);
  config = Read({{"TKW_ADAPTER", ""}}, &error);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->adapter);

  const std::vector<AdapterCase> cases = {
      {"latency", {{"TKW_ADAPTER", "latency:300"}},
       "tkw: TKW_ADAPTER=latency:300 has a bad latency (use latency:MS, 0 to 255 milliseconds)\n"},
      {"item", {{"TKW_ADAPTER", "speed:9"}},
       "tkw: TKW_ADAPTER=speed:9 has an item that is not latency:MS, packet:N or tx-buffer:N\n"},
      {"option", {},
       "tkw: --adapter=packet:0 has a bad packet size (use packet:N, 1 to 4096 bytes)\n"},
      {"host device", {{"TKW_ADAPTER", "latency:1"}, {"TKW_COM2", "/dev/ttyUSB7"}, {"TKW_CLOCK", "real"}},
       "tkw: TKW_ADAPTER=latency:1 models an adapter before the simulated modem, not before a "
       "host device (TKW_COM2=/dev/ttyUSB7)\n"},
  };
  for (const AdapterCase& c : cases) {
    test::TkwOptions options;
    options.env = c.env;
    if (std::string(c.name) == "option") options.args = {"--adapter=packet:0"};
    options.args.push_back("/q");
    const auto result = test::RunTkwProcess(options);
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_EQ(result.errors, c.error) << c.name;
  }
}

// The simulated modem's fault and the line noise are for trying tkw: beside
// a host device they are refused in one line with exit code 2, before the
// device is opened (noise would corrupt a real flash; a fault would be
// ignored). The device paths need not exist.
struct TestOnlyCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  const char* error;
};

TEST(TestOnlySettingsTest, AreRefusedBesideAHostDevice) {
  const std::vector<TestOnlyCase> cases = {
      {"fault variable",
       {{"TKW_MODEM_FAULT", "bad-crc"}, {"TKW_COM2", "/dev/ttyUSB7"}, {"TKW_CLOCK", "real"}},
       {},
       "tkw: TKW_MODEM_FAULT=bad-crc is a fault of the simulated modem, for trying tkw; it "
       "cannot be given with a host device (TKW_COM2=/dev/ttyUSB7)\n"},
      {"fault option",
       {{"TKW_CLOCK", "real"}},
       {"--modem-fault=silent", "--com1=/dev/ttyUSB7"},
       "tkw: --modem-fault=silent is a fault of the simulated modem, for trying tkw; it "
       "cannot be given with a host device (--com1=/dev/ttyUSB7)\n"},
      {"noise variable",
       {{"TKW_LINE_NOISE", "flip:1/1000"}, {"TKW_COM3", "/dev/ttyACM0"}, {"TKW_CLOCK", "real"}},
       {},
       "tkw: TKW_LINE_NOISE=flip:1/1000 adds faults to every line, for trying tkw; it cannot "
       "be given with a host device (TKW_COM3=/dev/ttyACM0)\n"},
      {"noise option",
       {{"TKW_CLOCK", "real"}, {"TKW_COM2", "/dev/ttyUSB7"}},
       {"--line-noise=drop:1/50,seed:3"},
       "tkw: --line-noise=drop:1/50,seed:3 adds faults to every line, for trying tkw; it cannot "
       "be given with a host device (TKW_COM2=/dev/ttyUSB7)\n"},
  };
  for (const TestOnlyCase& c : cases) {
    test::TkwOptions options;
    options.env = c.env;
    options.args = c.args;
    options.args.push_back("/q");
    const auto result = test::RunTkwProcess(options);
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_EQ(result.errors, c.error) << c.name;
  }
  // "none" is no fault: with a host device the run goes on (and here finds
  // no such device).
  test::TkwOptions options;
  options.env = {{"TKW_MODEM_FAULT", "none"}, {"TKW_COM2", "/dev/no-such-tty"}, {"TKW_CLOCK", "real"}};
  options.args = {"/q"};
  const auto result = test::RunTkwProcess(options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.errors.find("/dev/no-such-tty: "), std::string::npos) << result.errors;
}

}  // namespace
}  // namespace tkw::station
