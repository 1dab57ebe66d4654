// PaymentServiceSelection and ServiceDetail response building.
#include "iso_auth_fixture.h"
#include "state/StatePaymentServiceSelection.h"
#include "state/StateServiceServiceDetail.h"

namespace {

// Checks how the payment selection and service detail builders answer when called directly. A test
// puts the fixture's configuration, session or adapter into a state where needed, fills a request,
// takes a context from Ctx() and calls the builder. The outcome is then read from the returned
// result, the ResponseCode and, in most checks, the next state left in the context. Refused
// selections in the table name no next state, so they expect EM_SECC_STATE_UNKNOWN.
struct SelectionCase {
    const char* name;
    bool eim, contract, tls, root, resumed;
    // Written to the session for every row but binding only when resumed is true: the accepted
    // Contract row starts from EM_PAYMENT_EXTERNAL and may still switch.
    EM_PAYMENT_TYPE before;       // option chosen before a pause
    iso1paymentOptionType option;
    std::vector<uint16_t> services;
    // 0 on success, else the exact error, which separates refusals that share a response code:
    // plain TCP gives ERR_V2G_PAYMENT_NOT_SECURE and a missing root ERR_V2G_PAYMENT_REJECTED, both
    // with FAILED_PaymentSelectionInvalid.
    int wantResult;
    iso1responseCodeType wantCode;
    EM_SECC_STATE_T wantNext;
};

class PaymentServiceSelection : public IsoAuthTest {};

TEST_F(PaymentServiceSelection, RefusalTable) {
    const auto kExt = iso1paymentOptionType_ExternalPayment;
    const auto kCon = iso1paymentOptionType_Contract;
    // The five flags are positional, in the order eim, contract, tls, root, resumed. The Contract
    // rows refused for TCP, root and configuration each flip one flag of the accepted Contract
    // row, so the refusal has a single cause.
    const SelectionCase cases[] = {
        {"EIM with services 2 and 1", true, true, false, true, false, EM_PAYMENT_EXTERNAL, kExt, {2, 1}, 0,
         iso1responseCodeType_OK, EM_SECC_STATE_AUTHORIZATION},
        {"Contract on TLS with a root", true, true, true, true, false, EM_PAYMENT_EXTERNAL, kCon, {1}, 0,
         iso1responseCodeType_OK, EM_SECC_STATE_CERTIFICATE_INSTALLATION},
        {"Contract on plain TCP", true, true, false, true, false, EM_PAYMENT_EXTERNAL, kCon, {1},
         ERR_V2G_PAYMENT_NOT_SECURE, iso1responseCodeType_FAILED_PaymentSelectionInvalid, EM_SECC_STATE_UNKNOWN},
        {"Contract without a V2G root", true, true, true, false, false, EM_PAYMENT_EXTERNAL, kCon, {1},
         ERR_V2G_PAYMENT_REJECTED, iso1responseCodeType_FAILED_PaymentSelectionInvalid, EM_SECC_STATE_UNKNOWN},
        {"Contract not enabled", true, false, true, true, false, EM_PAYMENT_EXTERNAL, kCon, {1},
         ERR_V2G_PAYMENT_REJECTED, iso1responseCodeType_FAILED_PaymentSelectionInvalid, EM_SECC_STATE_UNKNOWN},
        {"EIM not enabled", false, true, true, true, false, EM_PAYMENT_EXTERNAL, kExt, {1},
         ERR_V2G_PAYMENT_REJECTED, iso1responseCodeType_FAILED_PaymentSelectionInvalid, EM_SECC_STATE_UNKNOWN},
        {"resumed session changes its option", true, true, true, true, true, EM_PAYMENT_CONTRACT, kExt, {1},
         ERR_V2G_PAYMENT_REJECTED, iso1responseCodeType_FAILED_PaymentSelectionInvalid, EM_SECC_STATE_UNKNOWN},
        {"charging service not selected", true, true, false, true, false, EM_PAYMENT_EXTERNAL, kExt, {2},
         ERR_V2G_NO_CHARGE_SERVICE, iso1responseCodeType_FAILED_NoChargeServiceSelected, EM_SECC_STATE_UNKNOWN},
        {"empty selection", true, true, false, true, false, EM_PAYMENT_EXTERNAL, kExt, {},
         ERR_V2G_NO_CHARGE_SERVICE, iso1responseCodeType_FAILED_NoChargeServiceSelected, EM_SECC_STATE_UNKNOWN},
        {"unknown service", true, true, false, true, false, EM_PAYMENT_EXTERNAL, kExt, {1, 42},
         ERR_V2G_SERVICE_ID_INVALID, iso1responseCodeType_FAILED_ServiceSelectionInvalid, EM_SECC_STATE_UNKNOWN},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so all of this state is set again per row; otherwise the
        // resumed row would leave its status and Contract option behind for the next one.
        Configure(c.eim, c.contract);
        InstallRoot(c.root);
        Connect(c.tls);
        m_session.m_emSessionStatus = c.resumed ? EM_SESSION_RESUMED : EM_SESSION_ACTIVE;
        m_session.m_emPaymentOption = c.before;
        iso1PaymentServiceSelectionReqType req{};
        req.SelectedPaymentOption = c.option;
        for (uint16_t id : c.services) {
            // Appends through arrayLen, which starts at 0 because req is value-initialised: {1,
            // 42} fills entries 0 and 1 and leaves arrayLen at 2, and {} leaves it at 0.
            req.SelectedServiceList.SelectedService.array[req.SelectedServiceList.SelectedService.arrayLen++].ServiceID = id;
        }
        iso1PaymentServiceSelectionResType res{};
        IsoAuthContext ctx = Ctx();
        EXPECT_EQ(BuildPaymentServiceSelectionRes(ctx, req, res), c.wantResult);
        EXPECT_EQ(res.ResponseCode, c.wantCode);
        EXPECT_EQ(ctx.next, c.wantNext);
        // The stored option is compared only after success. The casts bridge two enum types, so
        // their numeric values must agree.
        if (c.wantResult == 0) {
            EXPECT_EQ(static_cast<int>(m_session.m_emPaymentOption), static_cast<int>(c.option));
        }
    }
}

TEST_F(PaymentServiceSelection, AdapterRefusal) {
    // The request below is acceptable by itself, so the failure comes from the adapter's answer
    // alone.
    m_gun.selectionCode = kResponseCodeType_FAILED;
    iso1PaymentServiceSelectionReqType req{};
    req.SelectedPaymentOption = iso1paymentOptionType_ExternalPayment;
    req.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
    req.SelectedServiceList.SelectedService.arrayLen = 1;
    iso1PaymentServiceSelectionResType res{};
    IsoAuthContext ctx = Ctx();
    EXPECT_EQ(BuildPaymentServiceSelectionRes(ctx, req, res), ERR_V2G_EVSE_REFUSED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
}

class ServiceDetail : public IsoAuthTest {};

TEST_F(ServiceDetail, ParameterSetsByTypeAndUnknownService) {
    iso1ServiceDetailReqType req{};
    iso1ServiceDetailResType res{};
    IsoAuthContext ctx = Ctx();
    req.ServiceID = 7;
    ASSERT_EQ(BuildServiceDetailRes(ctx, req, res), 0);
    ASSERT_EQ(res.ServiceParameterList.ParameterSet.arrayLen, 1);
    // Refers into res, which the next build fills again, so its checks must come before that call.
    const iso1ParameterType& meter = res.ServiceParameterList.ParameterSet.array[0].Parameter.array[0];
    // A physical parameter goes out with its name only.
    EXPECT_EQ(ExiText(meter.Name), "Meter");
    EXPECT_FALSE(meter.physicalValue_isUsed || meter.intValue_isUsed || meter.stringValue_isUsed);

    req.ServiceID = 3;
    ASSERT_EQ(BuildServiceDetailRes(ctx, req, res), 0);
    const iso1ParameterSetType& http = res.ServiceParameterList.ParameterSet.array[0];
    EXPECT_EQ(http.ParameterSetID, 3);
    EXPECT_EQ(ExiText(http.Parameter.array[0].stringValue), "http");
    EXPECT_EQ(http.Parameter.array[1].intValue, 80);
    // Two successful detail answers have used this context and neither named a next state, so a
    // detail request does not move the session on.
    EXPECT_EQ(ctx.next, EM_SECC_STATE_UNKNOWN);

    req.ServiceID = 99;
    EXPECT_EQ(BuildServiceDetailRes(ctx, req, res), ERR_V2G_SERVICE_ID_INVALID);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED_ServiceIDInvalid);
    // Even the refusal echoes the requested ID.
    EXPECT_EQ(res.ServiceID, 99);
}

}  // namespace
