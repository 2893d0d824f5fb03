#pragma once
// The page's HTTP facility: requests within the window's scope, sent by
// libcurl on the facility's own transfer thread, with the response body
// streamed to the page chunk by chunk. A body the page does not read fast
// enough pauses its transfer, so only a bounded amount is held per request.
//
// TLS is always verified. An extra certificate authority (a test CA) is added
// to the system's, never in place of verification. The administrator's proxy,
// when one is configured, carries every request.

#include "shell/facility.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace shell {

struct HttpLimits {
    // Body bytes held per request before its transfer pauses.
    std::size_t body_buffer = 4 * 1024 * 1024;
    // The most bytes one `fetch_read_body` answer carries.
    std::size_t read_chunk = 512 * 1024;
};

// libcurl's process-wide set-up; runs once, whoever asks first.
void curl_global_setup();
// The system's certificate authorities (libcurl's default bundle) as one PEM
// text; none when no bundle can be read.
std::optional<std::string> system_ca_bundle();
// The system's certificate authorities followed by those of `extra`, as one PEM
// bundle for CURLOPT_CAINFO_BLOB; none (logged) when `extra` holds no certificate.
std::optional<std::string> ca_bundle_with(const std::filesystem::path& extra);

class HttpFacility : public Facility {
public:
    HttpFacility(std::optional<std::string> proxy, std::optional<std::filesystem::path> extra_ca_file,
                 HttpLimits limits = {});
    ~HttpFacility() override;

    std::string name() const override { return "http"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;
    // Cancels every request and stops the transfer thread.
    void shutdown(Application& app) override;

    // The most body bytes held at one time, over all requests, since creation.
    std::size_t peak_buffered_bytes() const;
    // Requests the page has made and not yet finished reading or cancelled.
    std::size_t open_requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
