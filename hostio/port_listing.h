// What serial ports the host has, for a user choosing one.
#ifndef TKW_HOSTIO_PORT_LISTING_H
#define TKW_HOSTIO_PORT_LISTING_H

#include <string>

namespace tkw::hostio {

// The host's serial ports as libserialport knows them, one block per port:
// path, description, and for USB adapters vendor and product IDs, maker,
// product, serial number and the stable /dev/serial/by-id name. A line that
// says so when there is none.
std::string DescribeHostSerialPorts();

}  // namespace tkw::hostio

#endif  // TKW_HOSTIO_PORT_LISTING_H
