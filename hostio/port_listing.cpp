#include "hostio/port_listing.h"

#include <libserialport.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostio/serial_device.h"

namespace tkw::hostio {

std::string DescribeHostSerialPorts() {
  // Stable names, for a port whose ttyUSB number changes with the order
  // adapters are plugged in.
  std::map<std::string, std::vector<std::string>> aliases;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/dev/serial/by-id", error)) {
    char resolved[PATH_MAX];
    if (realpath(entry.path().c_str(), resolved)) {
      aliases[resolved].push_back(entry.path().string());
    }
  }

  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    return "tkw: the serial ports cannot be listed: " + LibraryError() + "\n";
  }
  std::vector<sp_port*> sorted;
  for (sp_port** port = ports; *port != nullptr; ++port) sorted.push_back(*port);
  std::sort(sorted.begin(), sorted.end(), [](sp_port* a, sp_port* b) {
    return std::strcmp(sp_get_port_name(a), sp_get_port_name(b)) < 0;
  });

  std::string text;
  for (sp_port* port : sorted) {
    const char* name = sp_get_port_name(port);
    const char* description = sp_get_port_description(port);
    text += name;
    if (description && *description) text += std::string("  ") + description;
    text += "\n";
    switch (sp_get_port_transport(port)) {
      case SP_TRANSPORT_USB: {
        char line[128];
        int vendor = 0, product = 0, bus = 0, address = 0;
        text += "    USB";
        if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
          std::snprintf(line, sizeof line, " vendor %04x product %04x", vendor, product);
          text += line;
        }
        if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
          std::snprintf(line, sizeof line, ", bus %d address %d", bus, address);
          text += line;
        }
        text += "\n";
        const char* maker = sp_get_port_usb_manufacturer(port);
        const char* model = sp_get_port_usb_product(port);
        const char* serial = sp_get_port_usb_serial(port);
        if (maker && *maker) text += std::string("    manufacturer ") + maker + "\n";
        if (model && *model) text += std::string("    product ") + model + "\n";
        if (serial && *serial) text += std::string("    serial number ") + serial + "\n";
        break;
      }
      case SP_TRANSPORT_BLUETOOTH: {
        const char* address = sp_get_port_bluetooth_address(port);
        text += std::string("    Bluetooth") + (address ? std::string(" ") + address : "") + "\n";
        break;
      }
      case SP_TRANSPORT_NATIVE:
        text += "    built-in port (it may have no hardware behind it)\n";
        break;
    }
    auto found = aliases.find(name);
    if (found != aliases.end()) {
      for (const std::string& alias : found->second) text += "    also " + alias + "\n";
    }
  }
  sp_free_port_list(ports);
  if (text.empty()) {
    text = "tkw: no serial ports found\n";
  }
  return text;
}

}  // namespace tkw::hostio
