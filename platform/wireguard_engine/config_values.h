#pragma once

// The values a wg-quick text may carry, one rule each for the client that writes the text and for
// the service and tunnel process that read it: a value the client accepts is never refused later,
// when the connect has already begun. Each check takes the value exactly as written, so blanks,
// line breaks and other control characters never pass.

#include <QStringView>

namespace velmor::wg {

// Standard base64 of a 32-byte key in its one canonical spelling (44 characters, one "=").
bool isConfigKey(QStringView text);

// An IPv4 address as four decimal parts without leading zeros, or an IPv6 address; no zone id
// ("%eth0": it names an interface of one machine), no brackets, no prefix length.
bool isConfigAddress(QStringView text);

// "address/prefix": an address as above and a decimal prefix without leading zeros, at most 32
// for IPv4 and 128 for IPv6.
bool isConfigCidr(QStringView text);

// A prefix a tunnel interface can carry: not loopback, multicast, link-local, unspecified (IPv4:
// anything in 0.0.0.0/8) or the IPv4 broadcast address, also when written as an IPv4-mapped IPv6
// address.
bool isConfigInterfaceAddress(QStringView text);

// A DNS name: dot-separated labels of 1 to 63 ASCII letters, digits and inner hyphens, at most 253
// characters, the last label not all digits (that is a mistyped IPv4 address such as 999.1.1.1).
bool isConfigHostName(QStringView text);

// "host:port": an IPv4 address, "[" IPv6 address "]" or a host name, then a port of at most five
// digits from 1 to 65535.
bool isConfigEndpoint(QStringView text);

} // namespace velmor::wg
