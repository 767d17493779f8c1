// Release distribution over --release-dir: the release service, its
// download gates and slot observer, the upgrade-target lookup and the two
// addresses of the download page; the agent API's and the service layer's
// views of it.
#include <fmt/format.h>

#include "cmd/coord/adapters.h"
#include "cmd/coord/startup.h"
#include "cmd/coord/loops.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/httpd/httpd.h"
#include "internal/base/url.h"
#include "internal/coordapi/respond.h"
#include "internal/release/release.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

// The agent API's view of the release handlers.
class releaseRoutes : public coordapi::ReleaseService {
 public:
  // Takes a share of the service, so the handlers stay valid for as long as the agent API holds
  // this object, whatever the caller does with its own pointer.
  explicit releaseRoutes(std::shared_ptr<release::Service> rel) : rel_(std::move(rel)) {}
  // This and the handlers below pass the request and response on unchanged; status, headers and
  // body are all left to the release service.
  void ServeManifest(httpd::Request& r, httpd::Response& w) override { rel_->ServeManifest(r, w); }
  void ServeFile(httpd::Request& r, httpd::Response& w) override { rel_->ServeFile(r, w); }
  void ServeIndex(httpd::Request& r, httpd::Response& w) override { rel_->ServeIndex(r, w); }
  void ServeVersions(httpd::Request& r, httpd::Response& w) override { rel_->ServeVersions(r, w); }
  void ServeVersionManifest(httpd::Request& r, httpd::Response& w) override { rel_->ServeVersionManifest(r, w); }
  void ServeVersionFile(httpd::Request& r, httpd::Response& w) override { rel_->ServeVersionFile(r, w); }
  void ServeTarget(httpd::Request& r, httpd::Response& w) override { rel_->ServeTarget(r, w); }
  void ServeTermRelayFile(httpd::Request& r, httpd::Response& w) override { rel_->ServeTermRelayFile(r, w); }

 private:
  std::shared_ptr<release::Service> rel_;
};

// The service layer's source of terminal-relay builds.
class releaseRelayArtifacts : public coordsvc::RelayArtifactSource {
 public:
  explicit releaseRelayArtifacts(std::shared_ptr<release::Service> rel) : rel(std::move(rel)) {}
  std::string LatestTermRelayVersion() override { return rel->LatestTermRelayVersion(); }
  // Returns null when the service has no build for this version and architecture, so callers must
  // test the result before reading it.
  std::shared_ptr<const coordsvc::RelayArtifact> TermRelayArtifact(std::string_view version,
                                                                   std::string_view arch) override {
    auto f = rel->TermRelayArtifact(version, arch);
    if (!f) return nullptr;
    // The values are matched by position, so their order here must follow the field order of
    // RelayArtifact; a swap of two fields of the same type would still compile. f may have been
    // moved from by now and must not be read again.
    return std::make_shared<const coordsvc::RelayArtifact>(
        coordsvc::RelayArtifact{std::move(f->Version), std::move(f->Name), std::move(f->SHA256), f->Size});
  }

  std::shared_ptr<release::Service> rel;
};

}  // namespace

std::shared_ptr<coordapi::ReleaseService> releaseAPI(std::shared_ptr<release::Service> rel) {
  return std::make_shared<releaseRoutes>(std::move(rel));
}
std::shared_ptr<coordsvc::RelayArtifactSource> releaseRelaySource(std::shared_ptr<release::Service> rel) {
  return std::make_shared<releaseRelayArtifacts>(std::move(rel));
}


// Builds the service and sets it up before anyone else holds it: limits, slot observer, target
// lookup, then the two addresses. o.Cfg must be set. Nothing here declines to build, so whether
// distribution is wanted at all is for the caller to decide.
std::shared_ptr<release::Service> buildReleaseService(const startupObjects& o) {
  const Config& cfg = *o.Cfg;
  auto rel = release::New(cfg.Release.Dir, base::Log);
  // One fleet slot, one manual slot and a 60 s wait. The log call below repeats these numbers as
  // literals, so a change here has to be made there too.
  rel->SetDownloadLimits(1, 1, std::chrono::seconds(60));
  const auto& m = coordapi::Metrics();
  rel->SetDownloadSlotObserver(downloadSlotObserver(m.ReleaseDownloadSlotTotal, m.ReleaseDownloadWaitSeconds));
  // The Chinese part says that overrides stored in coord_settings are pushed to the gates when
  // webui.Handler starts, without this line being logged again, so the servers page or the slot
  // metric shows the limits in force.
  base::Logf("coord: release download concurrency startup default: fleet={} manual={} (soft cap, wait {}) — 若 "
             "coord_settings 存了覆盖值,webui.Handler 启动时会立刻推给闸门生效,这行日志不会更新,请以 "
             "/ui/admin/servers 页面或 vpn_coord_release_download_slot_total 指标为准",
             1, 1, base::FormatDuration(std::chrono::seconds(60)));
  // Captures its own copy of the Store handle instead of o, which is only a reference parameter
  // and may be gone when a request runs the lookup.
  rel->TargetLookup = [st = o.Store](const base::Context& ctx, std::string_view deviceID) {
    auto got = st->InFlightUpgradeTargetForDevice(ctx, deviceID);
    // A lookup without a result and a result whose flag is false both become {"", false}, so the
    // service cannot tell a failed query from a device with no upgrade in flight.
    if (!got || !got->second) return std::pair<std::string, bool>{};
    return std::pair<std::string, bool>{got->first, true};
  };
  std::string coordURL = agentCoordURLFromTLS(cfg.Listen.TLSAddr, cfg.TLS.Host);
  // With no address derived, the setter is not called and the service keeps whatever it started
  // with.
  if (!coordURL.empty()) {
    rel->SetAgentCoordURL(coordURL);
    base::Logf("coord: install one-liners will point agents at {}", coordURL);
  }
  std::string fetchBase = downloadFetchBaseFromWebUIURL(cfg.Listen.WebUIHTTPSURL);
  if (!fetchBase.empty()) {
    rel->SetDownloadFetchBase(fetchBase);
    base::Logf("coord: /download one-liners will fetch from {} (derived from --webui-https-url)", fetchBase);
    auto a = base::ParseUrl(fetchBase), b = base::ParseUrl(coordURL);
    // Only warns: the fetch base set above stays in use and start-up goes on. An empty coordURL is
    // ruled out first, since without a TLS address there is nothing to collide with.
    if (!coordURL.empty() && a && b && !a->Host.empty() && a->Host == b->Host) {
      base::Logf("coord: WARNING: --webui-https-url derives a /download fetch base ({}) whose host:port matches "
                 "coord's own mTLS listener ({}) — that port serves coord's PRIVATE CA, which a machine with nothing "
                 "installed cannot verify; /download will render an unusable command"
                 ". --webui-https-url should be the PUBLIC front door, e.g. https://vpn.example.com/ui"
                 ", not this coord's own --tls-addr/--tls-host",
                 fetchBase, coordURL);
    }
  } else if (cfg.Listen.WebUIHTTPSURL.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    // Reached when the flag has at least one non-blank character but gave no fetch base. A value
    // of only spaces or tabs falls to the last branch and is reported as unset.
    base::Logf("coord: /download one-liners will fetch from the REQUEST HOST — --webui-https-url={} was set but could "
               "not be parsed into a usable origin (need an absolute http:// or https:// URL with a host) — a request "
               "reaching coord with a Host that cannot serve releases renders an unusable command",
               base::Quote(cfg.Listen.WebUIHTTPSURL));
  } else {
    base::Log("coord: /download one-liners will fetch from the REQUEST HOST (--webui-https-url unset) — a request "
              "reaching coord with a Host that cannot serve releases renders an unusable command");
  }
  base::Logf("coord: release distribution enabled from {}", cfg.Release.Dir);
  return rel;
}

}  // namespace coordcmd
