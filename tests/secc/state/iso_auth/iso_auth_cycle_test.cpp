// The set-up states through the request cycle: encoded requests handed to the station's state
// factory's states as the session's turn does, answers decoded by the codec and read field by field.
#include <memory>

#include "iso_auth_fixture.h"
#include "state/SeccState.h"
#include "state/StateFactory.h"

namespace {

// Drives the set-up states with real messages: a request document is encoded and handed to the
// session's current state, and the answer recorded by the client is decoded and checked. SetUp
// links the session to the state factory, connects over plain TCP and enters SESSION_SETUP;
// NewRequest prepares the header and Turn does one exchange, including the state changes. Order
// matters within a test, because a turn starts in the state the previous one left unless the test
// installs another with SetState.
class RequestCycle : public IsoAuthTest {
protected:
    void SetUp() override {
        IsoAuthTest::SetUp();
        m_session.SetStateFactory(&m_states);
        m_client = Connect(false);
        // Known, non-zero bytes 0xA0 to 0xA7, so an all-zero or foreign ID cannot match by chance.
        for (int i = 0; i < 8; ++i) m_session.m_sessionID[i] = static_cast<unsigned char>(0xA0 + i);
        m_session.SetState(CreateSeccState(&m_session, kProtocol15118, EM_SECC_STATE_SESSION_SETUP));
        ASSERT_NE(m_session.CurrentState(), nullptr);
    }
    // The caller still has to set one body flag and fill its message. With ownSessionId false the
    // ID stays eight zero bytes; otherwise it is copied from the session as it is now, so a
    // request must be made after any turn that may change the ID.
    std::unique_ptr<iso1EXIDocument> NewRequest(bool ownSessionId = true) {
        auto doc = std::make_unique<iso1EXIDocument>();
        init_iso1EXIDocument(doc.get());
        doc->V2G_Message_isUsed = 1;
        init_iso1BodyType(&doc->V2G_Message.Body);
        doc->V2G_Message.Header.SessionID.bytesLen = 8;
        if (ownSessionId) std::memcpy(doc->V2G_Message.Header.SessionID.bytes, m_session.m_sessionID, 8);
        return doc;
    }
    // One turn as the session makes it; the result and the decoded answer (none: not sent).
    int Turn(const iso1EXIDocument& request, iso1EXIDocument* answer) {
        const std::vector<uint8_t> exi = EncodeDocument(request);
        EXPECT_FALSE(exi.empty());
        // Borrows the local buffer exi, so the payload is valid only until Turn returns.
        m_session.m_v2gtpHead.payload = exi.data();
        m_session.m_v2gtpHead.payload_length = static_cast<uint32_t>(exi.size());
        const size_t before = m_client->sent.size();
        int r = m_session.CurrentState()->Respond(&m_session.m_v2gtpHead);
        // A state that answers ERR_V2G_STATE_CHANGE passes the request on: the session moves to
        // the state it names and the same bytes are offered there, as often as needed.
        while (r == ERR_V2G_STATE_CHANGE && m_session.CurrentState()->NextState() != EM_SECC_STATE_UNKNOWN) {
            const EM_SECC_STATE_T want = m_session.CurrentState()->NextState();
            // The wanted state is read before the move because CurrentState() may differ
            // afterwards. Leaving the loop when another state was entered avoids repeating a
            // change that did not take place.
            if (m_session.ChangeState() != want) break;
            r = m_session.CurrentState()->Respond(&m_session.m_v2gtpHead);
        }
        // Kept before the move below, so a test can see the state that was asked for even if the
        // session ends up elsewhere.
        m_next = m_session.CurrentState()->NextState();
        if (r >= 0 && m_next != EM_SECC_STATE_UNKNOWN) m_session.ChangeState();
        init_iso1EXIDocument(answer);
        // Stays 0 if this turn sent nothing; decoding an answer sets it.
        answer->V2G_Message_isUsed = 0;
        if (m_client->sent.size() == before + 1) {
            const std::vector<unsigned char>& pdu = m_client->sent.back();
            exi_bitstream_t s;
            // Skips the 8-byte V2GTP header, as the codec expects bare EXI. The const_cast only
            // satisfies the signature, since decoding does not write to the buffer.
            exi_bitstream_init(&s, const_cast<uint8_t*>(pdu.data()) + 8, pdu.size() - 8, 0);
            EXPECT_EQ(decode_iso1ExiDocument(&s, answer), 0);
        }
        EXPECT_LE(m_client->sent.size(), before + 1) << "one answer per request";
        return r;
    }
    // The ISO 15118-2 states alone: these sessions never speak DIN.
    const StationStateFactory m_states;
    RecordingClient* m_client = nullptr;
    EM_SECC_STATE_T m_next = EM_SECC_STATE_UNKNOWN;
};

TEST_F(RequestCycle, ExternalPaymentFromSessionSetupToAuthorization) {
    iso1EXIDocument res;
    auto setup = NewRequest(false);
    setup->V2G_Message.Body.SessionSetupReq_isUsed = 1;
    setup->V2G_Message.Body.SessionSetupReq.EVCCID.bytesLen = 6;
    ASSERT_EQ(Turn(*setup, &res), 0);
    ASSERT_TRUE(res.V2G_Message.Body.SessionSetupRes_isUsed);
    EXPECT_EQ(res.V2G_Message.Body.SessionSetupRes.ResponseCode, iso1responseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(std::memcmp(res.V2G_Message.Header.SessionID.bytes, m_session.m_sessionID, 8), 0);
    EXPECT_EQ(m_session.GetState(), EM_SECC_STATE_SERVICE_DISCOVERY);

    auto discovery = NewRequest();
    discovery->V2G_Message.Body.ServiceDiscoveryReq_isUsed = 1;
    ASSERT_EQ(Turn(*discovery, &res), 0);
    // Refers into res, so it is good only until the next Turn overwrites the document.
    const iso1ServiceDiscoveryResType& d = res.V2G_Message.Body.ServiceDiscoveryRes;
    ASSERT_TRUE(res.V2G_Message.Body.ServiceDiscoveryRes_isUsed);
    EXPECT_EQ(d.ResponseCode, iso1responseCodeType_OK);
    ASSERT_EQ(d.PaymentOptionList.PaymentOption.arrayLen, 1);  // plain TCP: no Contract
    EXPECT_EQ(d.PaymentOptionList.PaymentOption.array[0], iso1paymentOptionType_ExternalPayment);
    EXPECT_EQ(d.ServiceList.Service.arrayLen, 3);
    EXPECT_EQ(m_session.GetState(), EM_SECC_STATE_SERVICE_DETAIL);

    // Asking twice shows that a detail answer keeps the session in SERVICE_DETAIL, so a client may
    // query again before selecting.
    for (int round = 0; round < 2; ++round) {
        auto detail = NewRequest();
        detail->V2G_Message.Body.ServiceDetailReq_isUsed = 1;
        detail->V2G_Message.Body.ServiceDetailReq.ServiceID = 3;
        ASSERT_EQ(Turn(*detail, &res), 0);
        const iso1ServiceDetailResType& sd = res.V2G_Message.Body.ServiceDetailRes;
        EXPECT_EQ(sd.ServiceID, 3);
        ASSERT_EQ(sd.ServiceParameterList.ParameterSet.arrayLen, 2);
        const iso1ParameterSetType& https = sd.ServiceParameterList.ParameterSet.array[1];
        EXPECT_EQ(https.ParameterSetID, 4);
        ASSERT_EQ(https.Parameter.arrayLen, 3);
        // The three parameters cover boolean, byte and short; each value must come back in the
        // member of its own type.
        EXPECT_TRUE(https.Parameter.array[0].boolValue_isUsed);
        EXPECT_EQ(https.Parameter.array[1].byteValue, 0x1F);
        EXPECT_EQ(https.Parameter.array[2].shortValue, 1000);
        EXPECT_EQ(ExiText(https.Parameter.array[2].Name), "Limit");
        EXPECT_EQ(m_session.GetState(), EM_SECC_STATE_SERVICE_DETAIL);
    }

    // The session is still in SERVICE_DETAIL here, so this one turn has to accept the selection
    // and end in AUTHORIZATION.
    auto selection = NewRequest();
    selection->V2G_Message.Body.PaymentServiceSelectionReq_isUsed = 1;
    auto& sel = selection->V2G_Message.Body.PaymentServiceSelectionReq;
    sel.SelectedPaymentOption = iso1paymentOptionType_ExternalPayment;
    sel.SelectedServiceList.SelectedService.arrayLen = 1;
    sel.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
    ASSERT_EQ(Turn(*selection, &res), 0);
    EXPECT_TRUE(res.V2G_Message.Body.PaymentServiceSelectionRes_isUsed);
    EXPECT_EQ(res.V2G_Message.Body.PaymentServiceSelectionRes.ResponseCode, iso1responseCodeType_OK);
    EXPECT_EQ(m_session.GetState(), EM_SECC_STATE_AUTHORIZATION);

    // While the adapter is still processing, the answer tells the client to wait and the session
    // stays in AUTHORIZATION; the same request is repeated once the adapter has finished.
    m_gun.m_emProcess = kEVSEProcessingType_Ongoing;
    auto auth = NewRequest();
    auth->V2G_Message.Body.AuthorizationReq_isUsed = 1;
    ASSERT_EQ(Turn(*auth, &res), 0);
    EXPECT_EQ(res.V2G_Message.Body.AuthorizationRes.EVSEProcessing,
              iso1EVSEProcessingType_Ongoing_WaitingForCustomerInteraction);
    EXPECT_EQ(m_session.GetState(), EM_SECC_STATE_AUTHORIZATION);
    m_gun.m_emProcess = kEVSEProcessingType_Finished;
    ASSERT_EQ(Turn(*auth, &res), 0);
    EXPECT_EQ(res.V2G_Message.Body.AuthorizationRes.ResponseCode, iso1responseCodeType_OK);
    EXPECT_EQ(res.V2G_Message.Body.AuthorizationRes.EVSEProcessing, iso1EVSEProcessingType_Finished);
    // Checks the requested state in m_next, not the state entered.
    EXPECT_EQ(m_next, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY);
}

TEST_F(RequestCycle, ContractAnsweredThroughCertificateInstallationRefusal) {
    // Enters the state directly, without the turns that would lead to it.
    m_session.SetState(CreateSeccState(&m_session, kProtocol15118, EM_SECC_STATE_CERTIFICATE_INSTALLATION));
    iso1EXIDocument res;
    auto install = NewRequest();
    install->V2G_Message.Body.CertificateInstallationReq_isUsed = 1;
    auto& ci = install->V2G_Message.Body.CertificateInstallationReq;
    SetExiText(ci.Id, std::string("ID1"));
    // Only the length is set and the four bytes stay zero: the request has to encode, not carry a
    // real certificate.
    ci.OEMProvisioningCert.bytesLen = 4;
    ci.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
    SetExiText(ci.ListOfRootCertificateIDs.RootCertificateID.array[0].X509IssuerName, std::string("CN=Root"));
    EXPECT_EQ(Turn(*install, &res), ERR_V2G_SESSION_TERMINATE);
    // The terminating result does not suppress the answer: the client must still receive the
    // refusal.
    ASSERT_TRUE(res.V2G_Message.Body.CertificateInstallationRes_isUsed);
    EXPECT_EQ(res.V2G_Message.Body.CertificateInstallationRes.ResponseCode,
              iso1responseCodeType_FAILED_NoCertificateAvailable);
    EXPECT_GT(m_gun.certLengthSeen, 0);  // the adapter saw the request's EXI body

    m_session.SetState(CreateSeccState(&m_session, kProtocol15118, EM_SECC_STATE_PAYMENT_DETAILS));
    auto update = NewRequest();
    update->V2G_Message.Body.CertificateUpdateReq_isUsed = 1;
    auto& cu = update->V2G_Message.Body.CertificateUpdateReq;
    SetExiText(cu.Id, std::string("ID2"));
    cu.ContractSignatureCertChain.Certificate.bytesLen = 4;
    SetExiText(cu.eMAID, std::string("DEABC123"));
    cu.ListOfRootCertificateIDs.RootCertificateID.arrayLen = 1;
    SetExiText(cu.ListOfRootCertificateIDs.RootCertificateID.array[0].X509IssuerName, std::string("CN=Root"));
    // Set after the first refusal, so the update shows that the adapter's code is carried into the
    // response.
    m_gun.certCode = kResponseCodeType_FAILED_ContractCanceled;
    EXPECT_EQ(Turn(*update, &res), ERR_V2G_SESSION_TERMINATE);
    ASSERT_TRUE(res.V2G_Message.Body.CertificateUpdateRes_isUsed);
    EXPECT_EQ(res.V2G_Message.Body.CertificateUpdateRes.ResponseCode, iso1responseCodeType_FAILED_ContractCanceled);
}

struct OrderCase {
    const char* name;
    EM_SECC_STATE_T current;
    bool ownSessionId;
    int wantResult;
    iso1responseCodeType wantCode;
};

TEST_F(RequestCycle, SequenceAndSessionIdRules) {
    // All rows send SessionSetupReq after set-up is over. The last one is out of order as well,
    // yet must give UnknownSession, so the ID check takes precedence over the sequence check.
    const OrderCase cases[] = {
        {"SessionSetupReq again in ServiceDiscovery", EM_SECC_STATE_SERVICE_DISCOVERY, true,
         ERR_V2G_SEQUENCE_ERROR, iso1responseCodeType_FAILED_SequenceError},
        {"SessionSetupReq in Authorization", EM_SECC_STATE_AUTHORIZATION, true, ERR_V2G_SEQUENCE_ERROR,
         iso1responseCodeType_FAILED_SequenceError},
        {"foreign SessionID", EM_SECC_STATE_PAYMENT_DETAILS, false, ERR_V2G_UNKNOWN_SESSION,
         iso1responseCodeType_FAILED_UnknownSession},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_session.SetState(CreateSeccState(&m_session, kProtocol15118, c.current));
        auto req = NewRequest(c.ownSessionId);
        // The ID becomes 0x11 followed by seven zeros, which is neither the session's own nor the
        // all-zero one used to open a new session.
        if (!c.ownSessionId) req->V2G_Message.Header.SessionID.bytes[0] = 0x11;
        req->V2G_Message.Body.SessionSetupReq_isUsed = 1;
        req->V2G_Message.Body.SessionSetupReq.EVCCID.bytesLen = 6;
        iso1EXIDocument res;
        EXPECT_EQ(Turn(*req, &res), c.wantResult);
        // The refusal must use the response type that matches the request, not that of the current
        // state.
        ASSERT_TRUE(res.V2G_Message.Body.SessionSetupRes_isUsed);
        EXPECT_EQ(res.V2G_Message.Body.SessionSetupRes.ResponseCode, c.wantCode);
    }
}

}  // namespace
