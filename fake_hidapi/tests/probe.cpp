// fake_hidapi_probe: a small program linked against the system's hidapi that makes the
// hidapi calls named on its command line, so a test can preload the fake into it and see
// the fake answer in place of the real library.
//
//   fake_hidapi_probe ACTION...
//     init | enumerate | open PATH | write HEX | read | close | pause
// Each action prints one line ("pause" waits for a line on standard input first, so the
// test can look at the bus while the process lives).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hidapi.h>

namespace {

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::vector<unsigned char> unhex(std::string_view text) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

void enumerate() {
    hid_device_info* list = hid_enumerate(0, 0);
    if (!list) std::cout << "enumerate none: " << narrow(hid_error(nullptr)) << "\n";
    for (hid_device_info* info = list; info; info = info->next) {
        std::cout << "device " << info->path << " " << std::hex << info->vendor_id << ":" << info->product_id
                  << std::dec << " " << info->interface_number << " "
                  << (info->product_string ? narrow(info->product_string) : "(none)");
        if (info->serial_number) std::cout << " serial=" << narrow(info->serial_number);
        std::cout << "\n";
    }
    hid_free_enumeration(list);
}

}  // namespace

struct CloseHandle {
    void operator()(hid_device* dev) const { hid_close(dev); }
};

int main(int argc, char** argv) {
    // Every handle opened and not closed; the actions use the latest.
    std::vector<std::unique_ptr<hid_device, CloseHandle>> handles;
    for (int i = 1; i < argc; ++i) {
        hid_device* dev = handles.empty() ? nullptr : handles.back().get();
        const std::string_view action = argv[i];
        if (action == "init") {
            std::cout << "init " << hid_init() << " " << hid_version_str() << "\n";
        } else if (action == "enumerate") {
            enumerate();
        } else if (action == "open" && i + 1 < argc) {
            dev = hid_open_path(argv[++i]);
            if (dev) handles.emplace_back(dev);
            std::cout << (dev ? "opened" : "open failed: " + narrow(hid_error(nullptr))) << "\n";
        } else if (action == "write" && i + 1 < argc && dev) {
            const auto data = unhex(argv[++i]);
            const int n = hid_write(dev, data.data(), data.size());
            std::cout << (n < 0 ? "write failed: " + narrow(hid_error(dev)) : "wrote " + std::to_string(n)) << "\n";
        } else if (action == "read" && dev) {
            unsigned char buffer[64] = {};
            const int n = hid_read(dev, buffer, sizeof buffer);
            std::cout << (n < 0 ? "read failed: " + narrow(hid_error(dev))
                                : "read " + hex(buffer, static_cast<std::size_t>(n)))
                      << "\n";
        } else if (action == "close" && dev) {
            handles.pop_back();
            std::cout << "closed\n";
        } else if (action == "pause") {
            std::cout << "paused" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        } else {
            std::cerr << "fake_hidapi_probe: cannot do " << action << " here\n";
            return 2;
        }
        std::cout.flush();
    }
    return 0;
}
