#pragma once

#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

namespace tolvane::hostkit::detail {

// What one sd-bus call leaves to release, each released with its holder.
struct SdBus {
    sd_bus* bus = nullptr;
    ~SdBus() { sd_bus_flush_close_unref(bus); }
};

struct SdBusReply {
    sd_bus_message* message = nullptr;
    ~SdBusReply() { sd_bus_message_unref(message); }
};

struct SdBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~SdBusError() { sd_bus_error_free(&error); }

    // The service's own words where it answered with an error, else the system's for `r`.
    std::string describe(int r) const {
        if (sd_bus_error_is_set(&error) != 0) {
            return error.message != nullptr ? error.message : error.name;
        }
        return std::strerror(r < 0 ? -r : r);
    }
    // No such name on the bus: nothing there offers the service.
    bool absent() const {
        return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) != 0 ||
               sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) != 0;
    }
};

}  // namespace tolvane::hostkit::detail
