// The device-terminal part of cross-account shares on the shares page: the
// grant controls of the invite form and of each sent share, the grant as a
// received share shows it, the grant's form fields, the refusals the page
// explains, and POST "/ui/shares/{id}/devterm" (set, clear, restore, end).
// Every decision is the service's and the read model's; this turns their
// records into texts and form inputs and back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/shares/shares.h"
#include "internal/webui/shares/templates/shares.h"

namespace webui {

class server;

// ---- texts

std::string shareDTTTLText(std::string_view tier);
// "不限", or "从现在起"/"自接受起" and the tier's text.
std::string shareDTTTLLabel(std::string_view tier, bool fromNow);
// A tier's text when the seconds are one tier's length, else the
// console's readable duration.
std::string shareDTDurationText(std::int64_t seconds);
std::string shareDTUnreadyText(std::string_view code);
// A device missing from the read model: "暂时读不到设备的状态".
std::string shareDTDeviceUnready(const coordsvc::ShareDevTermDevice* device);
// As shareDTDeviceUnready, and a ready device without candidate users.
std::string shareDTGrantUnready(const coordsvc::ShareDevTermDevice* device);
std::string shareDTReasonText(std::string_view code, std::string_view user);
std::string shareDTWidenText(const coordsvc::ShareDevTermView& g);
std::string shareDTDedicatedBlockText(std::string_view code);
std::string shareDTNote();
// "01-02 15:04", server local time.
std::string shareDTTimeText(const base::Time& t);

// ---- views

std::vector<templates::shareDTUserOption> shareDTUserOptions(std::string_view shareID, std::string_view boundUser,
                                                             const coordsvc::ShareDevTermDevice& device);
templates::shareDTFields shareDTGrantFields(std::string pre, std::string suf, bool fromNow,
                                            const coordsvc::ShareDevTermDevice& device);
std::vector<templates::shareDTCreateBlock> shareDTCreateBlocks(const coordsvc::SharesView& v);
std::optional<templates::shareDTOutView> shareDTOutOf(const shareDTDeviceIndex& devices, const coordsvc::ShareRow& row);
std::optional<templates::shareDTInView> shareDTInOf(base::Time now, const coordsvc::ShareRow& row);

// ---- form input and refusals

// The grant fields named pre + name + suf of the body form.
coordsvc::DevTermShareGrantInput shareDTFormInput(const base::Values& body, std::string_view pre,
                                                  std::string_view suf);
// The invite form's grant for the chosen device, when its box is ticked.
std::optional<coordsvc::DevTermShareGrantInput> shareDTCreateInput(const base::Values& body,
                                                                   std::string_view deviceID);
// A refusal the page explains in its banner: status and message.
std::optional<std::pair<int, std::string>> shareDTClientFailure(const base::Error& err);

// The provider the shares page asks.
std::shared_ptr<shareDevTermProvider> newShareDevTermProvider();

// POST "/ui/shares/{id}/devterm".
void postShareDevTerm(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
