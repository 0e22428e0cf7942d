// The product program's activator through the real COM boundary: vxhost as
// the host, the program started by COM as a local server on a running
// machine, the real handler behind it.

#include "product_machine_fixture.h"

namespace {

class ActivationMachine : public ProductProgramMachine {
protected:
    Answer vxhost(const char* method, const char* command, const std::string& input = {}) {
        return call(method, "activator", command, input);
    }
};

std::string activation(const char* domain) {
    return std::string("<DA_ActivateDomain><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>") +
           domain +
           "</Name><ActivationState><Command>Activate</Command></ActivationState></Domain></DomainPolicy>"
           "<UserPolicy><User><UserID><SID>S-1-5-21-1-2-3-1001</SID><Name>ann</Name><NTDomain>CORP</NTDomain>"
           "</UserID><MultiFactorRule>OR</MultiFactorRule><Tokens><Token><Name>Password</Name>"
           "<Status>Enabled</Status><SymmetricKey>AAECAwQFBgcICQoLDA0ODw==</SymmetricKey></Token></Tokens>"
           "</User></UserPolicy></SystemPolicy></DA_ActivateDomain>";
}

TEST_F(ActivationMachine, AFreshMachineReportsDeactivatedAndRefusesWithoutOptions) {
    const Answer info = vxhost("get", "eDA_GET_ALL_INFO");
    EXPECT_TRUE(info.exited_0) << info.printed;
    EXPECT_NE(info.document.find("<ActivationState>Deactivated</ActivationState>"), std::string::npos)
        << info.document << info.printed;
    EXPECT_EQ(info.document.find("<UserPolicy"), std::string::npos);

    // Another domain's message: success, an empty answer, no result code.
    const Answer foreign = vxhost("set", "eDA_ACTIVATE_DOMAIN", activation("Other"));
    EXPECT_TRUE(foreign.exited_0) << foreign.printed;
    EXPECT_EQ(foreign.document, "");
    EXPECT_EQ(foreign.printed.find("plResult"), std::string::npos) << foreign.printed;

    // No activation options on this machine: refused before anything is
    // installed, as the host code of 0xE0800027 with its text.
    const Answer refused = vxhost("set", "eDA_ACTIVATE_DOMAIN", activation("KRD"));
    EXPECT_FALSE(refused.exited_0);
    EXPECT_NE(refused.printed.find("KRD error code: e0800027"), std::string::npos) << refused.printed;
    EXPECT_NE(vxhost("get", "eDA_GET_ALL_INFO").document.find("Deactivated"), std::string::npos);
}

}  // namespace
