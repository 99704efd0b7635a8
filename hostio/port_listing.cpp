/*
 * Collects the host's serial ports from libserialport, joins them with their stable names and
 * writes them out as text or as one line of JSON. ListHostSerialPorts copies everything into
 * SerialPortInfo values, so nothing of the library's outlives the call. Both formatters work from
 * those values alone and do no I/O. PrintPortListing ties the steps together and turns the outcome
 * into an exit code.
 */
#include "hostio/port_listing.h"

#include <libserialport.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "hostio/serial_device.h"

namespace tkw::hostio {

namespace {

constexpr char kStableNames[] = "/dev/serial/by-id";

// The library gives a null pointer for a detail it does not have, and a std::string must not be
// built from one.
std::string Text(const char* text) { return text ? text : ""; }

// Pads to four digits, so 0x1a becomes 001a.
std::string Hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// These words are part of the JSON output that programs read. The native case leaves the switch
// for the return below it, which also serves as the fallback.
const char* TransportName(PortTransport transport) {
  switch (transport) {
    case PortTransport::kUsb: return "usb";
    case PortTransport::kBluetooth: return "bluetooth";
    case PortTransport::kNative: break;
  }
  return "native";
}

}  // namespace

std::optional<std::vector<SerialPortInfo>> ListHostSerialPorts(std::string* reason) {
  std::map<std::string, std::vector<std::string>> aliases;
  std::error_code error;
  // With the error code passed, a missing directory, as on a host without such adapters, gives an
  // empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kStableNames, error)) {
    char resolved[PATH_MAX];
    // Follows the link to the device itself, such as /dev/ttyUSB0, which becomes the key. A link
    // that leads nowhere is skipped, and several links may share one device.
    if (realpath(entry.path().c_str(), resolved)) {
      aliases[resolved].push_back(entry.path().string());
    }
  }

  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) {
    *reason = LibraryError();
    return std::nullopt;
  }
  std::vector<SerialPortInfo> ports;
  // The library ends the array with a null pointer.
  for (sp_port** entry = list; *entry != nullptr; ++entry) {
    sp_port* port = *entry;
    SerialPortInfo info;
    info.path = Text(sp_get_port_name(port));
    info.description = Text(sp_get_port_description(port));
    switch (sp_get_port_transport(port)) {
      case SP_TRANSPORT_USB: {
        info.transport = PortTransport::kUsb;
        int vendor = 0, product = 0, bus = 0, address = 0;
        // The IDs stay absent, rather than 0, when the library cannot tell them.
        if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
          info.vendor_id = vendor;
          info.product_id = product;
        }
        if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
          info.bus = bus;
          info.address = address;
        }
        info.manufacturer = Text(sp_get_port_usb_manufacturer(port));
        info.product = Text(sp_get_port_usb_product(port));
        info.serial_number = Text(sp_get_port_usb_serial(port));
        break;
      }
      case SP_TRANSPORT_BLUETOOTH:
        info.transport = PortTransport::kBluetooth;
        info.bluetooth_address = Text(sp_get_port_bluetooth_address(port));
        break;
      case SP_TRANSPORT_NATIVE:
        info.transport = PortTransport::kNative;
        break;
    }
    // The match is by exact text, so it relies on the library naming the port by the same path
    // that realpath gave.
    if (auto found = aliases.find(info.path); found != aliases.end()) {
      info.aliases = found->second;
      // A directory is read in no particular order; sorting keeps the output the same from run to
      // run.
      std::sort(info.aliases.begin(), info.aliases.end());
    }
    ports.push_back(std::move(info));
  }
  // Frees the ports and the strings they own, so it has to follow the last copy made in the loop.
  sp_free_port_list(list);
  // Plain text order: /dev/ttyUSB10 comes before /dev/ttyUSB2.
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.path < b.path; });
  return ports;
}

std::string FormatPortListing(const std::vector<SerialPortInfo>& ports,
                              std::string_view program) {
  if (ports.empty()) return std::string(program) + ": no serial ports found\n";
  std::string text;
  for (const SerialPortInfo& port : ports) {
    text += port.path;
    if (!port.description.empty()) text += "  " + port.description;
    text += "\n";
    switch (port.transport) {
      case PortTransport::kUsb:
        text += "    USB";
        // Tests whether the values are present, not whether they are nonzero. The two IDs are
        // shown as a pair or not at all, while the JSON takes each by itself.
        if (port.vendor_id && port.product_id) {
          text += " vendor " + Hex4(*port.vendor_id) + " product " + Hex4(*port.product_id);
        }
        if (port.bus && port.address) {
          text += ", bus " + std::to_string(*port.bus) + " address " +
                  std::to_string(*port.address);
        }
        text += "\n";
        if (!port.manufacturer.empty()) text += "    manufacturer " + port.manufacturer + "\n";
        if (!port.product.empty()) text += "    product " + port.product + "\n";
        if (!port.serial_number.empty()) text += "    serial number " + port.serial_number + "\n";
        break;
      case PortTransport::kBluetooth:
        text += "    Bluetooth";
        if (!port.bluetooth_address.empty()) text += " " + port.bluetooth_address;
        text += "\n";
        break;
      case PortTransport::kNative:
        text += "    built-in port (it may have no hardware behind it)\n";
        break;
    }
    for (const std::string& alias : port.aliases) text += "    also " + alias + "\n";
  }
  return text;
}

std::string PortListingJson(const std::vector<SerialPortInfo>& ports) {
  nlohmann::json list = nlohmann::json::array();
  for (const SerialPortInfo& port : ports) {
    nlohmann::json entry = {{"path", port.path},
                            {"description", port.description},
                            {"transport", TransportName(port.transport)},
                            {"aliases", port.aliases}};
    // The IDs are strings, to keep their hexadecimal form and leading zeros; bus and address are
    // plain numbers.
    if (port.vendor_id) entry["vendor_id"] = Hex4(*port.vendor_id);
    if (port.product_id) entry["product_id"] = Hex4(*port.product_id);
    if (port.bus) entry["bus"] = *port.bus;
    if (port.address) entry["address"] = *port.address;
    if (!port.manufacturer.empty()) entry["manufacturer"] = port.manufacturer;
    if (!port.product.empty()) entry["product"] = port.product;
    if (!port.serial_number.empty()) entry["serial_number"] = port.serial_number;
    if (!port.bluetooth_address.empty()) entry["bluetooth_address"] = port.bluetooth_address;
    list.push_back(std::move(entry));
  }
  // Bytes that are not UTF-8 (a device's own strings) are replaced rather
  // than ending the listing.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int PrintPortListing(std::string_view program, bool json, int error_exit) {
  std::string reason;
  const auto ports = ListHostSerialPorts(&reason);
  if (!ports) {
    // The precision gives the length, because a string_view need not end in a null character.
    std::fprintf(stderr, "%.*s: the serial ports cannot be listed: %s\n",
                 static_cast<int>(program.size()), program.data(), reason.c_str());
    return error_exit;
  }
  // An empty list is a success too: the JSON is then [] and the text says that there are none.
  const std::string text = json ? PortListingJson(*ports) : FormatPortListing(*ports, program);
  // The text holds strings from devices, so it must not be used as a printf format, where a %
  // would be interpreted.
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace tkw::hostio
