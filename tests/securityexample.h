// SPDX-License-Identifier: ISC
// The worked broadcast example of docs/security.md, as bytes: its rows
// "    OFFS  XX XX ...", which velk's check and velkctl's signer are both
// held to.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> documented() {
    std::ifstream f(VELK_SECURITY);
    std::vector<uint8_t> out;
    for (std::string line; std::getline(f, line);) {
        if (line.size() != 4 + 4 + 2 + 16 * 3 - 1 || line.compare(0, 4, "    ") ||
            line.compare(8, 2, "  "))
            continue;
        std::istringstream bytes(line.substr(10));
        unsigned b;
        while (bytes >> std::hex >> b) out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}
