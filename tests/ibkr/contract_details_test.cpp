#include "ibkr/contract_details.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ibkr/broker_testing.hpp"
#include "runtime/shutdown_signal.hpp"

namespace orvane::testing {
namespace {

class ContractDetails : public BrokerTest {};

TEST_F(ContractDetails, FirstRecordCountsAndFailuresGiveNothing) {
  const std::string target(log::IBKR);
  const struct {
    const char* name;
    nlohmann::json answer;
    std::optional<ContractInfo> expected;
    LogLine line;
  } cases[] = {
      {"two records",
       {contract_data("EXAMPLE BATTERY TECHNOLOGY", "Industrial", "Electrical Equip"),
        contract_data("SECOND LISTING", "Other", "Other"), contract_data_end()},
       ContractInfo{"EXAMPLE BATTERY TECHNOLOGY", "Industrial", "Electrical Equip"},
       {"INFO", target, "CNTR: EXAMPLE BATTERY TECHNOLOGY | Industrial / Electrical Equip"}},
      {"empty industry and category",
       {contract_data("EXAMPLE", "", ""), contract_data_end()},
       ContractInfo{"EXAMPLE", "", ""},
       {"INFO", target, "CNTR: EXAMPLE |  / "}},
      {"no records",
       nlohmann::json::array({contract_data_end()}),
       std::nullopt,
       {"WARN", target, "No contract details found for CNTR"}},
      {"error 200",
       {gateway_error("200", "No security definition has been found for the request")},
       std::nullopt,
       {"WARN", target,
        "Failed to fetch contract details for CNTR: TWS error 200: No security definition has "
        "been found for the request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GatewayScript script;
    script.answers["9"] = c.answer;
    FakeGateway gateway(script);

    runtime::ShutdownSignal signal;
    const auto info =
        on_pool(ibkr::fetch_contract_info(connect(gateway), "CNTR", signal.subscribe()));

    ASSERT_EQ(info.has_value(), c.expected.has_value());
    if (info) {
      EXPECT_EQ(info->long_name, c.expected->long_name);
      EXPECT_EQ(info->industry, c.expected->industry);
      EXPECT_EQ(info->category, c.expected->category);
    }
    EXPECT_EQ(log.lines(), std::vector<LogLine>{c.line});
    const auto request = gateway.messages("9").at(0).fields;
    EXPECT_EQ(
        std::vector(request.begin() + 3, request.begin() + 15),
        (std::vector<std::string>{"", "CNTR", "STK", "", "", "", "", "SMART", "", "USD", "", ""}));
  }
}

}  // namespace
}  // namespace orvane::testing
