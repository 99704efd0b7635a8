// What serial ports the host has, for a user choosing one and for a program
// choosing for its user.
#ifndef TKW_HOSTIO_PORT_LISTING_H
#define TKW_HOSTIO_PORT_LISTING_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkw::hostio {

enum class PortTransport { kNative, kUsb, kBluetooth };

// One serial port as libserialport knows it. What a port does not tell is
// empty (or absent).
struct SerialPortInfo {
  std::string path;
  std::string description;
  PortTransport transport = PortTransport::kNative;
  // USB adapters: their IDs, where on the bus they are, and what they say
  // of themselves.
  std::optional<int> vendor_id;
  std::optional<int> product_id;
  std::optional<int> bus;
  std::optional<int> address;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  // Bluetooth ports: the remote's address.
  std::string bluetooth_address;
  // Stable names (/dev/serial/by-id) that lead to the port, for a port
  // whose ttyUSB number changes with the order adapters are plugged in.
  std::vector<std::string> aliases;
};

// The host's serial ports, sorted by path; nothing, with the reason, when
// they cannot be listed.
std::optional<std::vector<SerialPortInfo>> ListHostSerialPorts(std::string* reason);

// For people: one block per port, its path and description first, then an
// indented line for each thing known of it. `program` names the line that
// says there is none.
std::string FormatPortListing(const std::vector<SerialPortInfo>& ports,
                              std::string_view program);

// For programs: a JSON array with one object per port, holding what the
// listing for people shows: "path", "description", "transport" ("usb",
// "bluetooth" or "native") and "aliases" always; "vendor_id" and
// "product_id" (four lowercase hexadecimal digits), "bus", "address",
// "manufacturer", "product" and "serial_number" where a USB adapter tells
// them; "bluetooth_address" where a Bluetooth port does. One line, with its
// newline.
std::string PortListingJson(const std::vector<SerialPortInfo>& ports);

// A program's port listing: the ports on standard output (for people, or as
// JSON) and 0; or, when they cannot be listed, one line on standard error
// under `program`'s name and `error_exit`.
int PrintPortListing(std::string_view program, bool json, int error_exit);

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_PORT_LISTING_H
