// velmorvpn-local-backend: the backend and WireGuard server of the lab, for tests and the demo.

#include "backend_state.h"
#include "faults.h"
#include "routes.h"

#include "wireguard_engine/keys.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace velmor::local_backend;

namespace {

// Turns the command line into validated options, builds two or three HTTP listeners around one
// shared backend state, and runs them until a signal arrives. parseOptions rejects bad input
// before anything is opened; setUp then registers the routes and binds the ports, and only after
// that does main start a thread per listener. SIGINT and SIGTERM are blocked in main before those
// threads exist, so sigwait is the single place where they are received. A listener that dies uses
// the same path: it sets the shared failed flag and sends SIGTERM, which makes the exit code 1.
// Unusable input ends with exit code 2.
constexpr const char *kProgram = "velmorvpn-local-backend";

const char *kUsage = "usage: velmorvpn-local-backend --listen ADDR:PORT --cert FILE --key FILE --control ADDR:PORT\n"
                     "         --seed FILE --wg-interface NAME --wg-endpoint HOST:PORT --wg-public-key BASE64\n"
                     "         --tunnel-subnet CIDR --egress-ip IP --pins PIN[,PIN] [--token-ttl SECONDS]\n"
                     "         [--http-listen ADDR:PORT] [--tunnel-prefix6 CIDR]\n";

// A command line or seed that cannot be used: the message goes to stderr and the exit code is 2.
struct UsageError {
    std::string message;
};

// An address as listenAddress accepted it: host and port are the parsed parts that bind() uses,
// while text keeps the spelling from the command line for messages.
struct ListenAddress {
    std::string host; // numeric, without brackets
    int port = 0;
    std::string text;
};

// Filled by parseOptions alone. httpListen stays empty when the plain listener is not wanted, and
// tokenTtl keeps its hour unless --token-ttl is given. The vpn part is handed to the route groups,
// which validate what they use again.
struct Options {
    ListenAddress listen;
    std::string certFile;
    std::string keyFile;
    ListenAddress control;
    std::optional<ListenAddress> httpListen;
    std::string seedFile;
    VpnOptions vpn;
    std::chrono::seconds tokenTtl{3600};
};

// The whole text must be the number: from_chars skips no spaces and takes no plus sign, and the
// comparison with the end rejects leftovers, so "10s" fails although 10 was read. A number too
// large for int comes back as an error and gives nullopt, just like one outside low to high.
std::optional<int> parseNumber(const std::string &text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

bool isIpv4(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string &text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// "HOST:PORT" or "[V6]:PORT"; the host is whatever stands before the port.
std::optional<std::pair<std::string, int>> splitHostPort(const std::string &text) {
    std::string host;
    std::string port;
    // The bracketed form is cut at "]:". For "[::1]:8443" that is position 4, so the host is the 3
    // characters from position 1, "::1", and the port starts at position 6.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Without brackets there must be exactly one colon. "::1:80" is refused here, because it
        // could not be told where the address ends and the port begins.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = parseNumber(port, 1, 65535);
    if (host.empty() || !number) {
        return std::nullopt;
    }
    return std::pair{host, *number};
}

// Only numeric addresses pass, so binding never depends on name resolution. The flag name is a
// parameter because three options share this check and the message has to say which one was wrong.
ListenAddress listenAddress(const std::string &flag, const std::string &text) {
    const auto parts = splitHostPort(text);
    if (!parts || !(isIpv4(parts->first) || isIpv6(parts->first))) {
        throw UsageError{flag + " must be ADDR:PORT with a numeric address (\"[V6]:PORT\" for IPv6), not \"" + text +
                         "\""};
    }
    return ListenAddress{parts->first, parts->second, text};
}

// Loopback or a private range: the control endpoint must not be reachable from outside the lab.
bool isLabAddress(const std::string &host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const auto a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) ||
               (a >> 16) == ((192u << 8) | 168);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (v6.s6_addr[0] & 0xfe) == 0xfc;
    }
    return false;
}

// Stricter than parseSubnet in the VPN routes, which masks host bits away: here they are an error,
// so the operator sees a mistyped network. The fail lambda throws, so the code after each call to
// it runs only with a slash, an address and a prefix present.
void checkTunnelSubnet(const std::string &text) {
    const auto slash = text.find('/');
    const auto fail = [&text] {
        throw UsageError{"--tunnel-subnet must be an IPv4 network such as 10.66.0.0/24 (prefix 8 to 30), not \"" +
                         text + "\""};
    };
    if (slash == std::string::npos) {
        fail();
    }
    in_addr address{};
    const auto prefix = parseNumber(text.substr(slash + 1), 8, 30);
    if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1 || !prefix) {
        fail();
    }
    const std::uint32_t hostBits = (1u << (32 - *prefix)) - 1;
    if ((ntohl(address.s_addr) & hostBits) != 0) {
        throw UsageError{"--tunnel-subnet " + text + " has host bits set; give the network address"};
    }
}

// Linux limits interface names to 15 characters. The name also becomes part of the engine's socket
// path, so a slash must not get through, and neither may the two directory names "." and "..".
bool isInterfaceName(const std::string &name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") {
        return false;
    }
    for (const unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Used for the server key and for the pins alike, since a SHA-256 digest and a WireGuard key are
// both 32 bytes.
bool isBase64Key(const std::string &text) {
    return velmor::wireguard::isValidBase64Key(QString::fromStdString(text));
}

// Works in two passes: first all arguments are collected as text in a map, then each value is
// checked and converted. Unknown, repeated and missing flags are therefore reported before any
// value is looked at. Every failure is thrown as UsageError, which main prints with the usage
// text.
Options parseOptions(int argc, char **argv) {
    static const std::set<std::string> known{"--listen",        "--cert",          "--key",         "--control",
                                             "--seed",          "--wg-interface",  "--wg-endpoint", "--wg-public-key",
                                             "--tunnel-subnet", "--egress-ip",     "--pins",        "--token-ttl",
                                             "--http-listen",   "--tunnel-prefix6"};
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        std::string value;
        bool hasValue = false;
        // Accepts "--flag=value" as well as "--flag value". The split is at the first equals sign,
        // so the padding at the end of a base64 value survives: "--pins=AAA=" gives the value
        // "AAA=".
        if (const auto equals = flag.find('='); flag.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = flag.substr(equals + 1);
            flag.resize(equals);
            hasValue = true;
        }
        if (!known.count(flag)) {
            throw UsageError{"unknown argument \"" + flag + "\""};
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                throw UsageError{flag + " needs a value"};
            }
            // The next argument is consumed as it stands, even if it begins with dashes, and
            // advancing i keeps it from being read as a flag itself.
            value = argv[++i];
        }
        if (!values.emplace(flag, value).second) {
            throw UsageError{flag + " is given twice"};
        }
    }
    for (const char *required : {"--listen", "--cert", "--key", "--control", "--seed", "--wg-interface",
                                 "--wg-endpoint", "--wg-public-key", "--tunnel-subnet", "--egress-ip", "--pins"}) {
        if (!values.count(required)) {
            throw UsageError{std::string("missing ") + required};
        }
    }

    Options options;
    options.listen = listenAddress("--listen", values.at("--listen"));
    options.control = listenAddress("--control", values.at("--control"));
    if (!isLabAddress(options.control.host)) {
        throw UsageError{"--control must be a loopback or private lab address, not " + options.control.host};
    }
    if (values.count("--http-listen")) {
        options.httpListen = listenAddress("--http-listen", values.at("--http-listen"));
    }
    options.certFile = values.at("--cert");
    options.keyFile = values.at("--key");
    options.seedFile = values.at("--seed");

    options.vpn.wgInterface = values.at("--wg-interface");
    if (!isInterfaceName(options.vpn.wgInterface)) {
        throw UsageError{"--wg-interface must be an interface name (1 to 15 letters, digits, \"_\", \"-\", \".\")"};
    }
    options.vpn.wgEndpoint = values.at("--wg-endpoint");
    const auto endpoint = splitHostPort(options.vpn.wgEndpoint);
    // A host name is allowed here, unlike for the listen addresses, because this text is passed on
    // to the clients and not bound. makeContext applies a narrower character check later.
    if (!endpoint || endpoint->first.find_first_of(" \t/") != std::string::npos) {
        throw UsageError{"--wg-endpoint must be HOST:PORT, not \"" + options.vpn.wgEndpoint + "\""};
    }
    options.vpn.wgPublicKey = values.at("--wg-public-key");
    if (!isBase64Key(options.vpn.wgPublicKey)) {
        throw UsageError{"--wg-public-key must be the base64 of a 32-byte key"};
    }
    options.vpn.tunnelSubnet = values.at("--tunnel-subnet");
    checkTunnelSubnet(options.vpn.tunnelSubnet);
    if (values.count("--tunnel-prefix6")) {
        options.vpn.tunnelPrefix6 = values.at("--tunnel-prefix6"); // checked with the routes
    }
    options.vpn.egressIp = values.at("--egress-ip");
    if (!isIpv4(options.vpn.egressIp) && !isIpv6(options.vpn.egressIp)) {
        throw UsageError{"--egress-ip must be an IP address, not \"" + options.vpn.egressIp + "\""};
    }
    std::stringstream pins(values.at("--pins"));
    // getline yields nothing for an empty text and no extra item after a trailing comma, so the
    // check for an empty list below is what catches an empty --pins value.
    for (std::string pin; std::getline(pins, pin, ',');) {
        if (!isBase64Key(pin)) {
            throw UsageError{"--pins must be base64 SHA-256 digests separated by commas; \"" + pin + "\" is not one"};
        }
        options.vpn.pins.push_back(pin);
    }
    if (options.vpn.pins.empty()) {
        throw UsageError{"--pins needs at least one pin"};
    }
    if (values.count("--token-ttl")) {
        // The upper bound is one year, 365 * 24 * 3600 = 31536000 seconds, which still fits an
        // int.
        const auto ttl = parseNumber(values.at("--token-ttl"), 1, 365 * 24 * 3600);
        if (!ttl) {
            throw UsageError{"--token-ttl must be a whole number of seconds from 1 to 31536000"};
        }
        options.tokenTtl = std::chrono::seconds(*ttl);
    }
    return options;
}

void logRequests(httplib::Server &server, const std::string &name) {
    // Method, path and status only: queries and bodies carry addresses, codes and tokens.
    server.set_logger([name](const httplib::Request &req, const httplib::Response &res) {
        std::fprintf(stderr, "%s: %s %s %s -> %d\n", kProgram, name.c_str(), req.method.c_str(), req.path.c_str(),
                     res.status);
    });
}

// One server with its listen thread. A listen loop that ends on its own (not through stop())
// wakes main with SIGTERM after setting `failed`.
class Listener {
public:
    // The failed flag is shared by all listeners and held by reference, so it must outlive them.
    // main declares it before the vector of listeners for that reason.
    Listener(std::unique_ptr<httplib::Server> server, std::string name, std::atomic<bool> &failed)
        : server_(std::move(server)),
          name_(std::move(name)),
          failed_(failed) {}

    httplib::Server &server() { return *server_; }

    // Separate from start() so that setUp can bind every port first. A port that is taken is then
    // reported while no thread is running yet.
    bool bind(const ListenAddress &address) {
        if (!server_->bind_to_port(address.host, address.port)) {
            std::cerr << kProgram << ": cannot listen on " << address.text << " (" << name_ << ")\n";
            return false;
        }
        return true;
    }

    void start() {
        // The thread keeps a pointer to this object, so a Listener must not move once started; the
        // vector therefore holds it through unique_ptr. After start(), stop() has to run before
        // destruction, since destroying a joinable std::thread terminates the process.
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            // stop() sets stopping_ before it ends the loop, so a loop that returns with the flag
            // still false has ended by itself. The SIGTERM is blocked in every thread and stays
            // pending until main's sigwait takes it.
            if (!stopping_) {
                std::cerr << kProgram << ": the " << name_ << " listener stopped unexpectedly\n";
                failed_ = true;
                kill(getpid(), SIGTERM);
            }
        });
        // A stop() before the listen loop runs is lost, and the join would then hang.
        while (!server_->is_running() && !failed_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        // The order matters: with stopping_ set after the server's stop, the thread could see its
        // loop end first and report a normal shutdown as a failure. A listener that was never
        // started has no joinable thread and is left alone.
        stopping_ = true;
        if (thread_.joinable()) {
            while (!server_->is_running() && !failed_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            server_->stop();
            thread_.join();
        }
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string name_;
    std::atomic<bool> &failed_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Builds and binds the listeners; a non-zero exit code when one cannot listen.
int setUp(const Options &options, std::unique_ptr<httplib::SSLServer> tls, BackendState &state, Faults &faults,
          std::atomic<bool> &failed, std::vector<std::unique_ptr<Listener>> &listeners) {
    // The reference is to the Listener itself and not to the vector's slot, so it stays valid when
    // later emplace_back calls make the vector grow.
    auto &api = *listeners.emplace_back(std::make_unique<Listener>(std::move(tls), "api", failed));
    faults.install(api.server());
    logRequests(api.server(), "api");
    registerAccountRoutes(api.server(), state);
    registerDeviceAuthRoutes(api.server(), state, buildDeviceAuthOptions());
    registerVpnRoutes(api.server(), state, options.vpn);
    registerEgressRoutes(api.server(), options.vpn);
    // Binding comes after the routes are registered, so no request can meet a half-configured
    // server. Returning early is fine for the listeners already in the vector, as none has a
    // thread yet.
    if (!api.bind(options.listen)) {
        return 1;
    }

    if (options.httpListen) {
        auto &http =
            *listeners.emplace_back(std::make_unique<Listener>(std::make_unique<httplib::Server>(), "http", failed));
        faults.install(http.server());
        logRequests(http.server(), "http");
        registerEgressRoutes(http.server(), options.vpn);
        if (!http.bind(*options.httpListen)) {
            return 1;
        }
    }

    auto &control =
        *listeners.emplace_back(std::make_unique<Listener>(std::make_unique<httplib::Server>(), "control", failed));
    // faults.install is left out for this listener, so the injected faults do not hit the endpoint
    // through which tests control them.
    logRequests(control.server(), "control");
    registerControlRoutes(control.server(), state, faults);
    return control.bind(options.control) ? 0 : 1;
}

} // namespace

// Exit codes: 2 for a bad command line, seed file or certificate, 1 when a listener cannot start
// or stops by itself, 0 after a requested stop.
int main(int argc, char **argv) {
    Options options;
    std::unique_ptr<BackendState> state;
    try {
        options = parseOptions(argc, argv);
        state = std::make_unique<BackendState>(loadSeedFile(options.seedFile), options.tokenTtl);
    } catch (const UsageError &error) {
        std::cerr << kProgram << ": " << error.message << "\n" << kUsage;
        return 2;
    } catch (const SeedError &error) {
        std::cerr << kProgram << ": bad seed file: " << error.what() << "\n";
        return 2;
    }

    // Writes to a connection the peer has closed must fail, not end the process. SIGINT and
    // SIGTERM are taken by sigwait below, so every thread started from here on blocks them.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto tls = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    if (!tls->is_valid()) {
        std::cerr << kProgram << ": --cert " << options.certFile << " and --key " << options.keyFile
                  << " are not a usable PEM certificate and key\n";
        return 2;
    }

    // failed, faults and the state above are declared before the listeners, whose handlers and
    // threads refer to them. Locals are destroyed in reverse order, so the listeners go first.
    std::atomic<bool> failed{false};
    Faults faults;
    std::vector<std::unique_ptr<Listener>> listeners;
    try {
        if (const int code = setUp(options, std::move(tls), *state, faults, failed, listeners); code != 0) {
            return code;
        }
    } catch (const std::invalid_argument &error) {
        // The routes check the options they use once more.
        std::cerr << kProgram << ": " << error.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception &error) {
        std::cerr << kProgram << ": cannot start: " << error.what() << "\n";
        return 1;
    }

    // start() returns once the listener's loop runs or a failure was flagged, so the line printed
    // below normally means that every port answers. std::endl flushes it at once, also when the
    // output is a pipe.
    for (auto &listener : listeners) {
        listener->start();
    }
    std::cout << kProgram << ": serving " << options.listen.text << ", control " << options.control.text << std::endl;

    int received = 0;
    // Blocks until a signal from outside or the SIGTERM of a failed listener arrives. Both lead
    // through the same orderly stop, and the failed flag alone tells them apart in the exit code.
    sigwait(&stopSignals, &received);
    faults.shutdown(); // injected delays must not hold the workers up
    for (auto &listener : listeners) {
        listener->stop();
    }
    return failed ? 1 : 0;
}
