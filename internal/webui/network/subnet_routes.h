// The subnet routes page's data: per device what it advertises (its CIDRs
// with their approval, the advertise switch, forward NAT) and what it
// accepts (installed routes, split DNS), each agent switch with the badge
// of its newest light command, and the warnings between advertisers and
// acceptors; the two pure rules of the approval form; and the page's
// handlers, free functions of the console server that the route table
// binds.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/coordsvc/query/query_routes.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/frame/frame.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui {

class server;

// The view's rows with the badge of the newest command of their chain:
// forward NAT on an advertise row, accepting routes and split DNS on an
// accept row.
struct routesAdvertiseRow : coordsvc::RouteAdvertiseRow {
  std::string LifecycleBadge, LifecycleReason, LifecycleClass;
};
struct routesAcceptRow : coordsvc::RouteAcceptRow {
  std::string LifecycleBadge, LifecycleReason, LifecycleClass;
  std::string SplitDNSLifecycleBadge, SplitDNSLifecycleReason, SplitDNSLifecycleClass;
};

struct routesData : baseData {
  std::vector<routesAdvertiseRow> Advertise;
  std::vector<routesAcceptRow> Accept;
  std::vector<coordsvc::RouteConflict> Conflicts;
  std::string Err;  // the message of an error fragment
  std::map<std::string, std::string> AccountEmail;
  std::vector<templates::accountOpt> AccountOpts;
  std::string SelectedAccount;
};

// The CIDRs a revoke removes: each requested value found verbatim in the
// approved list as it is, then the others in canonical form (an error for
// one that is no route).
base::Result<std::vector<std::string>> revokeTargets(const std::vector<std::string>& approved,
                                                     const std::vector<std::string>& requested);
// The approved list after approving (appending the targets not yet there)
// or revoking (dropping them); duplicates of the current list dropped,
// order kept.
std::vector<std::string> applyRouteApproval(const std::vector<std::string>& approved,
                                            const std::vector<std::string>& targets, bool approve);

// The validation message of a dialog (a route's or a split-DNS rule's,
// written in English by the validators) said in Chinese, rules counted
// from 1; a message of another form comes back as it is.
std::string routesErrorText(std::string_view message);

// The page's data for an account filter ("" for all).
base::Result<routesData> buildRoutesData(server& s, httpd::Request& r, std::string_view account, baseData frame);
// The page and its three fragments (subnet_routes.cpp), with the badges of
// the command chains they show (which first confirm open commands from the
// readbacks: writes that may fail unseen).
void getRoutes(server& s, httpd::Request& r, httpd::Response& w);
void getRoutesAdvertise(server& s, httpd::Request& r, httpd::Response& w);
void getRoutesAccept(server& s, httpd::Request& r, httpd::Response& w);
void getRoutesConflicts(server& s, httpd::Request& r, httpd::Response& w);
// Its writes (subnet_routes_actions.cpp): four device attributes through
// the device service and three agent switches through the control
// dispatch.
void postRoutesAdvertise(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesApproveRoute(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesAdvertiseEnable(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesSplitDNSRules(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesAccept(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesForwardNAT(server& s, httpd::Request& r, httpd::Response& w);
void postRoutesSplitDNS(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
