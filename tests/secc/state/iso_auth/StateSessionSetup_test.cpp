// SessionSetup and ServiceDiscovery response building.
#include <cstring>

#include "iso_auth_fixture.h"
#include "state/StateServiceDiscovery.h"
#include "state/StateSessionSetup.h"

namespace {

// Checks the answers to session set-up and service discovery by calling their builders directly.
// The fixture's m_gun plays the adapter: a test presets the code it answers with and reads back
// the session ID or scope it was given. Table rows run one after another on the same session and
// adapter, so state left by one row reaches the next unless the loop sets it again. The last test
// builds a refused answer inside a whole document and encodes it.
struct SetupCase {
    const char* name;
    int evccIdLen;       // 0 = empty EVCCID
    uint8_t idByte;      // every byte of the header SessionID
    // The adapter's verdict picks the outcome: in the table 1 gives a new session, 2 a joined old
    // session and 4 a refusal.
    int eventCode;       // what the adapter answers
    int wantResult;
    iso1responseCodeType wantCode;
    EM_SECC_STATE_T wantNext;
    // False where the request is refused before the adapter is asked, as with the empty EVCCID.
    bool wantEventCalled;
};

class SessionSetup : public IsoAuthTest {};

TEST_F(SessionSetup, ResponseTable) {
    // The second and third rows send the same ID and differ only in the adapter's code, so the
    // adapter, not the ID, decides whether an old session is joined.
    const SetupCase cases[] = {
        {"new session, zero ID", 6, 0x00, 1, 0, iso1responseCodeType_OK_NewSessionEstablished,
         EM_SECC_STATE_SERVICE_DISCOVERY, true},
        {"unknown old ID", 6, 0x5A, 1, 0, iso1responseCodeType_OK_NewSessionEstablished,
         EM_SECC_STATE_SERVICE_DISCOVERY, true},
        {"old session joined", 6, 0x5A, 2, ERR_V2G_SESSION_HANDED_OVER,
         iso1responseCodeType_OK_OldSessionJoined, EM_SECC_STATE_UNKNOWN, true},
        {"adapter refuses", 6, 0x00, 4, ERR_V2G_FAILED, iso1responseCodeType_FAILED,
         EM_SECC_STATE_UNKNOWN, true},
        {"empty EVCCID is FAILED", 0, 0x00, 1, ERR_V2G_EMPTY_EVCCID, iso1responseCodeType_FAILED,
         EM_SECC_STATE_UNKNOWN, false},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_gun.sessionCode = c.eventCode;
        // Must be emptied per row, since an empty sessionIdSeen is how the check below knows that
        // the adapter was not called.
        m_gun.sessionIdSeen.clear();
        // The joined row leaves the status at EM_SESSION_HANDED_OVER, which must not carry into
        // the rows after it.
        m_session.m_emSessionStatus = EM_SESSION_ACTIVE;
        iso1MessageHeaderType header{};
        std::memset(header.SessionID.bytes, c.idByte, 8);
        header.SessionID.bytesLen = 8;
        iso1SessionSetupReqType req{};
        // Gives distinct bytes 0x10 to 0x15 for length 6, so a shifted or cut copy in the session
        // would show at index 0 or 5.
        for (int i = 0; i < c.evccIdLen; ++i) req.EVCCID.bytes[i] = static_cast<uint8_t>(0x10 + i);
        req.EVCCID.bytesLen = static_cast<uint16_t>(c.evccIdLen);
        iso1SessionSetupResType res{};
        IsoAuthContext ctx = Ctx();
        EXPECT_EQ(BuildSessionSetupRes(ctx, header, req, res), c.wantResult);
        EXPECT_EQ(res.ResponseCode, c.wantCode);
        EXPECT_EQ(ctx.next, c.wantNext);
        // The station's ID and the time stamp are expected in refusals too, not just in accepted
        // answers.
        EXPECT_EQ(ExiText(res.EVSEID), "DE*TST*E1234*1");
        EXPECT_TRUE(res.EVSETimeStamp_isUsed);
        EXPECT_EQ(!m_gun.sessionIdSeen.empty(), c.wantEventCalled);
        if (c.wantEventCalled) {
            EXPECT_EQ(m_gun.sessionIdSeen, std::vector<unsigned char>(8, c.idByte));
            EXPECT_EQ(m_session.m_evccID[0], 0x10);
            EXPECT_EQ(m_session.m_evccID[5], 0x15);
        }
        if (c.eventCode == 2) {
            EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_HANDED_OVER);
        }
    }
}

// ---- ServiceDiscovery --------------------------------------------------------------------------

struct DiscoveryCase {
    const char* name;
    const char* scope;  // nullptr = absent
    int category;       // -1 = absent
    // Expected IDs in list order. Service 1 is absent because it travels in ChargeService.
    std::vector<int> wantServiceIds;
};

class ServiceDiscovery : public IsoAuthTest {};

TEST_F(ServiceDiscovery, ServiceListFilters) {
    // The filters are combined: scope web leaves 3 and 7, and the OtherCustom category then leaves
    // 7. The scope must match in full, so "we" finds nothing.
    const DiscoveryCase cases[] = {
        {"no filter: all but the first", nullptr, -1, {3, 7, 2}},
        {"scope web", "web", -1, {3, 7}},
        {"scope is compared exactly", "we", -1, {}},
        {"category Internet", nullptr, iso1serviceCategoryType_Internet, {3}},
        {"scope and category", "web", iso1serviceCategoryType_OtherCustom, {7}},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso1ServiceDiscoveryReqType req{};
        if (c.scope != nullptr) {
            SetExiText(req.ServiceScope, c.scope, std::strlen(c.scope));
            req.ServiceScope_isUsed = 1;
        }
        if (c.category >= 0) {
            req.ServiceCategory = static_cast<iso1serviceCategoryType>(c.category);
            req.ServiceCategory_isUsed = 1;
        }
        iso1ServiceDiscoveryResType res{};
        IsoAuthContext ctx = Ctx();
        ASSERT_EQ(BuildServiceDiscoveryRes(ctx, req, res), 0);
        EXPECT_EQ(ctx.next, EM_SECC_STATE_SERVICE_DETAIL);
        std::vector<int> ids;
        for (int i = 0; i < res.ServiceList.Service.arrayLen; ++i) ids.push_back(res.ServiceList.Service.array[i].ServiceID);
        EXPECT_EQ(ids, c.wantServiceIds);
        // With no match the optional list is left out instead of being sent empty.
        EXPECT_EQ(res.ServiceList_isUsed != 0, !c.wantServiceIds.empty());
        // The filters do not touch the charging service: even the row without a match must carry
        // it.
        EXPECT_EQ(res.ChargeService.ServiceID, 1);
        EXPECT_EQ(res.ChargeService.SupportedEnergyTransferMode.EnergyTransferMode.arrayLen, 2);
        // An absent scope must reach the adapter as an empty string; a scope left over from the
        // row before would fail here.
        EXPECT_EQ(m_gun.scopeSeen, c.scope != nullptr ? c.scope : "");
    }
}

TEST_F(ServiceDiscovery, ListedServiceCarriesNameAndScopeOnlyWhenSet) {
    iso1ServiceDiscoveryReqType req{};
    iso1ServiceDiscoveryResType res{};
    IsoAuthContext ctx = Ctx();
    ASSERT_EQ(BuildServiceDiscoveryRes(ctx, req, res), 0);
    const iso1ServiceType& internet = res.ServiceList.Service.array[0];
    EXPECT_EQ(ExiText(internet.ServiceName), "Internet");
    EXPECT_TRUE(internet.ServiceScope_isUsed);
    EXPECT_EQ(ExiText(internet.ServiceScope), "web");
    EXPECT_EQ(internet.FreeService, 0);
    // Index 2 is service 2, as the unfiltered order is 3, 7, 2.
    const iso1ServiceType& certs = res.ServiceList.Service.array[2];
    EXPECT_FALSE(certs.ServiceScope_isUsed);
}

struct PaymentOfferCase {
    const char* name;
    bool eim, contract, tls, root, resumed;
    EM_PAYMENT_TYPE before;
    // Numeric iso1paymentOptionType values in sent order: 0 is Contract, 1 is ExternalPayment.
    std::vector<int> wantOptions;
    int wantResult;
};

TEST_F(ServiceDiscovery, PaymentOptions) {
    // Contract is offered only when it is enabled, the connection uses TLS and a root is
    // installed. With nothing to offer the answer is FAILED but the list still holds
    // ExternalPayment, and a resumed session sees only its earlier option, here {0} instead of {0,
    // 1}.
    const PaymentOfferCase cases[] = {
        {"both on TLS with a root", true, true, true, true, false, EM_PAYMENT_EXTERNAL, {0, 1}, 0},
        {"EIM only", true, false, true, true, false, EM_PAYMENT_EXTERNAL, {1}, 0},
        {"Contract not on plain TCP", true, true, false, true, false, EM_PAYMENT_EXTERNAL, {1}, 0},
        {"Contract not without a root", true, true, true, false, false, EM_PAYMENT_EXTERNAL, {1}, 0},
        {"Contract only on TLS", false, true, true, true, false, EM_PAYMENT_EXTERNAL, {0}, 0},
        {"nothing to offer", false, true, false, true, false, EM_PAYMENT_EXTERNAL, {1},
         ERR_V2G_PAYMENT_REJECTED},
        {"resumed keeps its option", true, true, true, true, true, EM_PAYMENT_CONTRACT, {0}, 0},
    };
    for (const PaymentOfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.eim, c.contract);
        InstallRoot(c.root);
        Connect(c.tls);
        m_session.m_emSessionStatus = c.resumed ? EM_SESSION_RESUMED : EM_SESSION_ACTIVE;
        m_session.m_emPaymentOption = c.before;
        iso1ServiceDiscoveryReqType req{};
        iso1ServiceDiscoveryResType res{};
        IsoAuthContext ctx = Ctx();
        EXPECT_EQ(BuildServiceDiscoveryRes(ctx, req, res), c.wantResult);
        std::vector<int> options;
        for (int i = 0; i < res.PaymentOptionList.PaymentOption.arrayLen; ++i) {
            options.push_back(res.PaymentOptionList.PaymentOption.array[i]);
        }
        EXPECT_EQ(options, c.wantOptions);
        EXPECT_EQ(res.ResponseCode, c.wantResult == 0 ? iso1responseCodeType_OK : iso1responseCodeType_FAILED);
    }
}

TEST_F(ServiceDiscovery, AdapterRefusalIsAnsweredAndEncodes) {
    m_gun.discoveryCode = kResponseCodeType_FAILED;
    iso1EXIDocument doc{};
    init_iso1EXIDocument(&doc);
    doc.V2G_Message_isUsed = 1;
    doc.V2G_Message.Header.SessionID.bytesLen = 8;
    init_iso1BodyType(&doc.V2G_Message.Body);
    // The flag is set after init_iso1BodyType, which clears the body's flags, and the chosen
    // response is initialised last.
    doc.V2G_Message.Body.ServiceDiscoveryRes_isUsed = 1;
    init_iso1ServiceDiscoveryResType(&doc.V2G_Message.Body.ServiceDiscoveryRes);
    iso1ServiceDiscoveryReqType req{};
    IsoAuthContext ctx = Ctx();
    EXPECT_EQ(BuildServiceDiscoveryRes(ctx, req, doc.V2G_Message.Body.ServiceDiscoveryRes), ERR_V2G_EVSE_REFUSED);
    EXPECT_EQ(doc.V2G_Message.Body.ServiceDiscoveryRes.ResponseCode, iso1responseCodeType_FAILED);
    EXPECT_EQ(ctx.next, EM_SECC_STATE_UNKNOWN);
    // A refused answer must still be complete enough for the codec to encode it.
    EXPECT_FALSE(EncodeDocument(doc).empty());
}

}  // namespace
