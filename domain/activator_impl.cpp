// The activator's commands: activation (with the undo rules of its three
// protected blocks), the state and user report, and user changes.

#include "activator_impl.h"

#include <deque>
#include <set>
#include <type_traits>

#include "manager/client_manager_activation.h"
#include "module_resources.h"
#include "util/trace_scope.h"
#include "vxlx/bitlocker_check.h"
#include "vxlx/error.h"
#include "vxlx/recovery_file.h"
#include "vxlx/secure.h"
#include "vxlx/user_list.h"
#include "vxlx/xml_binder.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

// Runs `undo` after `body` threw an internal code, then throws that code on.
// A failing undo is traced; the caller hears the code that caused it.
template <class Body, class Undo>
void protected_block(const VXLX_trace_scope& scope, Body&& body, Undo&& undo) {
    // Only a VXLX_error from the body starts the undo; an exception of another type passes
    // straight through. After a clean body the undo is never run.
    try {
        body();
    } catch (const VXLX_error& e) {
        // The undo gets its own handler so that a second VXLX_error cannot replace the first one.
        try {
            undo();
        } catch (const VXLX_error& undo_error) {
            scope.print("undo after 0x%08lX failed with 0x%08lX", static_cast<unsigned long>(e.code()),
                        static_cast<unsigned long>(undo_error.code()));
        }
        // By now the inner handler has finished, so a bare throw rethrows the error of the body,
        // the same object with its code intact, and not the one from the undo.
        throw;
    }
}

// Borrows the bytes instead of copying them, so the message must outlive every distilled user made
// from it. An absent element leaves both outputs as they were; a null pointer or a size of zero or
// less gives length 0.
void take_bytes(const vx_base64_bytes* value, const BYTE*& bytes, DWORD& length) {
    if (value == nullptr) return;
    bytes = value->__ptr;
    length = value->__ptr != nullptr && value->__size > 0 ? static_cast<DWORD>(value->__size) : 0;
}

template <class Token>
void distill_token(const VXLX_trace_scope& scope, const Token& token, VXLX_distilled_user& user,
                   bool set_form) {
    // Picks the slot of the user that this token fills. The default branch throws, so the pointer
    // is set once the switch is passed. A second token of the same type writes to the same slot:
    // its status wins, while byte fields it lacks keep the values of the first.
    VXLX_token_credentials* entry = nullptr;
    switch (token.Name) {
        case tokenNameValue_Password: entry = &user.password; break;
        case tokenNameValue_SmartCard: entry = &user.smart_card; break;
        case tokenNameValue_Fingerprint: entry = &user.fingerprint; break;
        default:
            scope.print("Token type not recognised %ld", static_cast<long>(token.Name));
            VXLX_throw(VXLX_ERROR_BAD_MESSAGE);
    }
    entry->present = 1;
    if (set_form) scope.print("user %x init valid to true", static_cast<unsigned>(user.user_id));
    // Any status other than Enabled counts as disabled. The entry is still marked present, so a
    // disabled password can supply the key that activate_users asks for.
    entry->enabled = token.Status == statusValue_Enabled ? 1 : 0;
    take_bytes(token.SymmetricKey, entry->symmetric_key, entry->symmetric_key_length);
    take_bytes(token.Payload, entry->payload, entry->payload_length);
    take_bytes(token.PublicKey, entry->public_key, entry->public_key_length);
}

// A template because the two input messages have different user types that share the UserID part.
// Names are copied into the user and each has a present flag, which lets later code tell an absent
// name from an empty one.
template <class User>
VXLX_distilled_user distill_identity(const VXLX_trace_scope& scope, const User& from) {
    // The whole UserID element is optional in the message, and without it there is no SID to
    // identify the user by, so the message is refused.
    if (from.UserID == nullptr) {
        scope.print("missing SID");
        VXLX_throw(VXLX_ERROR_BAD_MESSAGE);
    }
    const UserType& id = *from.UserID;
    VXLX_distilled_user user;
    if (id.Name) user.name_present = 1, user.name = *id.Name;
    if (id.FullName) user.full_name_present = 1, user.full_name = *id.FullName;
    if (id.NTDomain) user.domain_present = 1, user.domain = *id.NTDomain;
    // The SID is kept in two forms: the parsed one for matching and for calls to the manager, the
    // text for traces.
    user.sid.set_string_sid(id.SID.c_str());
    user.sid_text = id.SID;
    return user;
}

// The output's owned parts: the message points into them while it is written.
template <class Output>
struct OutputParts {
    using Policy = std::remove_pointer_t<decltype(Output::SystemPolicy.UserPolicy)>;
    // The message ends up pointing to policy, and the users in policy point into ids and texts, so
    // this object has to stay in place until marshalling is done. The two deques matter: adding at
    // the end of a deque does not move its elements, whereas a growing vector would leave the
    // stored pointers dangling.
    Output message;
    Policy policy;
    std::deque<UserType> ids;
    std::deque<vx_wide_string> texts;
};

// Version, domain, state and (activated) the users. A logon name "D\N" is
// NTDomain D and Name N; one without a backslash is the whole name, with no
// NTDomain (users activated without a domain have such names).
template <class Output>
void populate_policy_ouput(vxlx::ClientManagerOps& manager, OutputParts<Output>& parts) {
    VXLX_trace_scope scope("VXLX_activator_impl::populate_policy_ouput");
    Output& out = parts.message;
    out.Version = VXLX_MESSAGE_VERSION;
    const DWORD state = manager.get_activation_state();
    int value = 0;
    // Translates the manager's state into the value used in the message. A state outside these
    // four throws, so an unknown number is never reported to the host.
    switch (state) {
        case VXLX_ACTIVATION_NONE: value = activationStateValue_Deactivated; break;
        case VXLX_ACTIVATION_INSTALLING: value = activationStateValue_ActivationInProgress; break;
        case VXLX_ACTIVATION_ACTIVE: value = activationStateValue_Activated; break;
        case VXLX_ACTIVATION_DEACTIVATING: value = activationStateValue_DeactivationInProgress; break;
        default: VXLX_throw(VXLX_ERROR_BAD_STATE);
    }
    out.SystemPolicy.DomainPolicy.Domain.Name = VXLX_DOMAIN_NAME;
    out.SystemPolicy.DomainPolicy.Domain.ActivationState = value;
    // Users are reported only in the active state; in the other three the answer ends with the
    // domain and its state.
    if (state != VXLX_ACTIVATION_ACTIVE) return;

    VXLX_user_list list;
    manager.get_user_list(list);
    for (auto* entry = list.next_user_entry(nullptr); entry; entry = list.next_user_entry(entry)) {
        UserType& id = parts.ids.emplace_back();
        const std::u16string logon = entry->get_entry_logon_name();
        const auto slash = logon.find(u'\\');
        if (slash != std::u16string::npos) {
            id.NTDomain = &parts.texts.emplace_back(logon.substr(0, slash));
            id.Name = &parts.texts.emplace_back(logon.substr(slash + 1));
        } else {
            id.Name = &parts.texts.emplace_back(logon);
        }
        id.FullName = &parts.texts.emplace_back(logon);
        try {
            id.SID = VXLX_sid(entry->get_entry_sid(), entry->get_entry_sid_length()).get_string_sid();
        } catch (const VXLX_error&) {
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
        // The user vector may reallocate as it grows, which is harmless: it holds only pointers to
        // the ids, and nothing points into the vector itself.
        parts.policy.User.emplace_back().UserID = &id;
    }
    out.SystemPolicy.UserPolicy = &parts.policy;
}

const char* on_off(int flag) { return flag == 1 ? "ON" : "OFF"; }

}  // namespace

VXLX_activator_impl::VXLX_activator_impl(vxlx::ClientManagerOps& manager) : manager_(manager) {}

VXLX_activator_impl::~VXLX_activator_impl() {
    // Wipes the text form of the machine id when the object goes, so it does not linger in freed
    // memory. A dedicated zeroing call is used because a compiler may drop a plain memset on
    // memory that is about to die.
    vxlx::secure_zero(machine_id_text_, sizeof machine_id_text_);
}

// Shared by both reports, which differ in output type and root element. The parts are a local that
// lives until marshal has written the text, as the pointers inside the message require.
template <class Output>
void VXLX_activator_impl::write_output(const char* root, std::u16string& output) {
    OutputParts<Output> parts;
    populate_policy_ouput(manager_, parts);
    VXLX_xml_binder<Output> binder(parts.message, root);
    binder.marshal(output);
}

// ---- activation ---------------------------------------------------------------

void VXLX_activator_impl::activate_domain(const std::u16string& input, std::u16string& output) {
    VXLX_trace_scope scope("VXLX_activator_impl::activate_domain");
    {
        // The message lives in this inner block, which also encloses the call to activate, so the
        // key bytes borrowed from it stay valid for as long as the distilled users need them.
        DA_ActivateDomain message;
        VXLX_xml_binder<DA_ActivateDomain> binder(message, "DA_ActivateDomain");
        binder.unmarshal(input.c_str());
        VXLX_check_message_version(scope, message.Version);
        const auto& domain = message.SystemPolicy.DomainPolicy.Domain;
        // A message for another domain is not an error: the method returns normally, changes
        // nothing and leaves output as the caller passed it.
        if (domain.Name != VXLX_DOMAIN_NAME) {
            scope.print("Received message not destined for us");
            return;
        }
        const auto* sso = message.SystemPolicy.OneStepLogonPolicy;
        // Three outcomes, not two: a missing element gives VXLX_POLICY_ABSENT, Enable gives 1 and
        // any other command gives 0. The next value is built the same way, so a silent message
        // stays distinct from one that switches the feature off.
        const int single_sign_on = sso == nullptr ? VXLX_POLICY_ABSENT
                                   : sso->Status.Command == statusValueToSet_Enable ? 1 : 0;
        const auto* tollmere_policy = message.SystemPolicy.TollmerePolicy;
        const int tollmere =
            tollmere_policy == nullptr ? VXLX_POLICY_ABSENT
            : tollmere_policy->SARMOverride.Status.Command == statusValueToSet_Enable ? 1 : 0;
        // Read once, before the command is carried out, and used for all the state checks. The
        // answer written at the end asks the manager again and so reports the state after the
        // command.
        const DWORD state = manager_.get_activation_state();

        switch (domain.ActivationState.Command) {
            case activationStateCommand_Activate:
                activate(scope, message, state, tollmere, single_sign_on);
                break;
            case activationStateCommand_Deactivate:
                // Deactivation is refused while one is running or when nothing is installed; the
                // active and installing states go through. These errors leave before the protected
                // answer below, so they do not trigger its undo.
                if (state == VXLX_ACTIVATION_DEACTIVATING) {
                    scope.print("Deactivate requested when already deactivating");
                    VXLX_throw(VXLX_ERROR_WRONG_STATE);
                }
                if (state == VXLX_ACTIVATION_NONE) {
                    scope.print("Deactivate requested when not active");
                    VXLX_throw(VXLX_ERROR_WRONG_STATE);
                }
                scope.print("deactivating");
                manager_.deactivate();
                break;
            default:
                scope.print("unknown command: %ld", static_cast<long>(domain.ActivationState.Command));
                VXLX_throw(VXLX_ERROR_WRONG_STATE);
        }
    }
    // Block C: an answer the host cannot read leaves no machine it cannot see.
    protected_block(scope, [&] { write_output<DA_ActivateDomainOutput>("DA_ActivateDomainOutput", output); },
                    [&] { manager_.deactivate(); });
}

void VXLX_activator_impl::activate(const VXLX_trace_scope& scope, const DA_ActivateDomain& message,
                                   DWORD state, int tollmere, int single_sign_on) {
    {
        std::uint32_t flag = 0;
        // Activation is refused only if the check itself succeeded, with result 0, and set a
        // non-zero flag. A failed check is traced and does not block activation.
        const std::uint32_t result = VXLX_bitlocker_check().is_bitlocker_active(flag);
        if (result == 0 && flag != 0) {
            scope.print("cannot activate: system is bitlocker encrypted");
            VXLX_throw(VXLX_ERROR_BITLOCKER);
        }
        if (result != 0) scope.print("bitlocker check failed (%lu), going on", static_cast<unsigned long>(result));
        scope.print("bitlocker not encrypted");
    }
    if (state == VXLX_ACTIVATION_ACTIVE) {
        scope.print("cannot activate: already active");
        VXLX_throw(VXLX_ERROR_WRONG_STATE);
    }
    // Activating during a deactivation just reverses it. The users, options and policies in the
    // message are not used on this path, and the caller still writes the answer.
    if (state == VXLX_ACTIVATION_DEACTIVATING) {
        manager_.reactivate();
        return;
    }
    const auto* users = message.SystemPolicy.UserPolicy;
    // From here to begin_activation the input is checked and collected. Keep checks that can fail
    // on this side, where no installation has been begun and so none has to be abandoned.
    if (users == nullptr || users->User.empty()) {
        scope.print("no users given with activate");
        VXLX_throw(VXLX_ERROR_INVALID_ARGUMENT);
    }
    VXLX_distilled_user_list list;
    // The list is filled in two stages: here with the message's data, later by activate_users with
    // the user ids. Block B needs those ids, so the same list goes through all the steps.
    distill_users(message, list);

    CVxLxActivationOptionsSerialiser options;
    query_activation_options_from_registry(options);
    const std::u16string letters = options.drive_letters();
    const WORD keyboard = options.get_keyboard_id();
    scope.print("Keyboard being sent to client manager (from registry): %.4X", static_cast<unsigned>(keyboard));
    manager_.set_keyboard_layout_id(keyboard);
    const WCHAR recovery_letter = options.options().recovery_drive;
    scope.print("Using %c: as recovery drive", static_cast<int>(recovery_letter));

    // Stays outside Block A because it abandons a half-begun installation by itself; inside, a
    // failed machine id step would abandon twice.
    begin_activation();

    // Block A: nothing committed yet, so any failure drops the installation.
    protected_block(
        scope,
        [&] {
            // The order is users, recovery data, finalise, then the drive letters. An error in any
            // of these steps abandons the installation, and the traces around each one show how
            // far it got.
            scope.print("activate users...");
            activate_users(list);
            scope.print("activate users DONE...");
            scope.print("write recovery drive...");
            write_recovery_data(recovery_letter);
            scope.print("write recovery drive DONE...");
            scope.print("finalise activation...");
            manager_.finalise_activation();
            scope.print("finalise activation DONE...");
            activate_encryption(letters);
        },
        [&] { manager_.abandon_activation(); });

    // Block B: the machine is protected; a half-set policy takes it back.
    protected_block(scope, [&] { send_policy_to_users(list, tollmere, single_sign_on); },
                    [&] { manager_.deactivate(); });
}

void VXLX_activator_impl::query_activation_options_from_registry(
    CVxLxActivationOptionsSerialiser& options) {
    VXLX_trace_scope scope("VXLX_activator_impl::query_activation_options_from_registry");
    const std::optional<std::u16string> text = VXLX_read_options_text();
    // Missing options stop the activation, with no built-in defaults to fall back on. This runs
    // before begin_activation, so there is nothing to undo.
    if (!text) VXLX_throw(VXLX_ERROR_NO_OPTIONS);
    options.deserialize(text->c_str());
}

void VXLX_activator_impl::begin_activation() {
    VXLX_trace_scope scope("VXLX_activator_impl::begin_activation");
    // Both buffers start zeroed, and the size passed to VXLX_load_string is their length in
    // characters, not in bytes. Change the array size and the argument together.
    WCHAR first[512] = {};
    WCHAR second[512] = {};
    VXLX_load_string(module_instance(), 101, first, 512);
    VXLX_load_string(module_instance(), 102, second, 512);
    scope.print("starting activation");
    // This call stands outside the protected block below, so an error from it is passed on without
    // abandoning anything. The two key members given here are the ones write_recovery_data uses
    // later, which is why that step has to follow this one.
    manager_.begin_activation(first, second, machine_key_, recovery_key_);
    // Begun is not yet ours to keep: a machine id that cannot be stored
    // drops the installation like any later step would.
    protected_block(
        scope,
        [&] {
            scope.print("getting machine id");
            // The id is kept in machine_id_ and then stored through the manager; the text buffer
            // handed over here is the one the destructor wipes.
            machine_id_ = manager_.get_machine_id(machine_id_text_, 64);
            manager_.store_machine_id(machine_id_, 0);
        },
        [&] { manager_.abandon_activation(); });
    scope.print("updating policy in vxfs");
    scope.print("all done");
}

void VXLX_activator_impl::activate_users(VXLX_distilled_user_list& list) {
    VXLX_trace_scope scope("VXLX_activator_impl::activate_users");
    // Used for activation and for AddUser. The loop takes each user by non-const reference because
    // it writes the new user id back into the list.
    for (VXLX_distilled_user& user : list) {
        const std::u16string name = user.full_name_present ? user.full_name
                                    : user.name_present    ? user.name
                                                           : u"<anon>";
        const std::u16string domain = user.domain_present ? user.domain : u"LX";
        scope.print("adding %S: '%S\\%S'", user.sid_text.c_str(), domain.c_str(), name.c_str());
        const std::u16string logon = user.domain_present ? user.domain + u"\\" + name : u"";
        const bool tpm = manager_.read_tpm_policy();
        scope.print("user %x valid is %x", static_cast<unsigned>(user.user_id),
                    static_cast<unsigned>(user.password.present));
        const VXLX_token_credentials& password = user.password;
        // Each user needs a password token with a non-empty symmetric key, even one who also has a
        // smart card or fingerprint. The payload is not checked. During activation the error
        // reaches Block A, which drops the users added before it along with the installation.
        if (!password.present || password.symmetric_key == nullptr || password.symmetric_key_length == 0) {
            scope.print("invalid payload %x, %x, %x", static_cast<unsigned>(password.present),
                        password.symmetric_key != nullptr ? 1u : 0u,
                        static_cast<unsigned>(password.symmetric_key_length));
            VXLX_throw(VXLX_ERROR_BAD_MESSAGE);
        }
        // The id returned here is what send_policy_to_users addresses the user by, so policies can
        // be sent only after this loop.
        user.user_id = manager_.add_user(logon.c_str(), name.c_str(), domain.c_str(), user.sid,
                                         password.symmetric_key, password.symmetric_key_length,
                                         password.payload, password.payload_length, tpm ? 1 : 0);
    }
}

void VXLX_activator_impl::activate_encryption(const std::u16string& letters) {
    VXLX_trace_scope scope("VXLX_activator_impl::activate_encryption");
    // The table has a fixed size and letters beyond it are ignored. The letters "CD" give two
    // entries, 0x43 and 0x44, both in whole mode, with used at 2; an empty text gives used 0. Only
    // the low byte of each character is kept.
    VXLX_crypt_letter table[VXLX_CRYPT_LETTER_COUNT] = {};
    DWORD used = 0;
    for (const char16_t letter : letters) {
        if (used == VXLX_CRYPT_LETTER_COUNT) break;
        table[used].drive_letter = static_cast<BYTE>(letter & 0xFF);
        table[used].crypt_mode = VXLX_CRYPT_MODE_WHOLE;
        ++used;
    }
    manager_.set_crypt_letters(table, used);
}

void VXLX_activator_impl::write_recovery_data(WCHAR drive_letter) {
    // The namespace prefix is needed: without it the name would resolve to this method, which
    // takes a single argument, and the call would not compile.
    vxlx::write_recovery_data(drive_letter, machine_key_, recovery_key_);
}

// ---- users of a message ---------------------------------------------------------

void VXLX_activator_impl::distill_users(const DA_ActivateDomain& message,
                                        VXLX_distilled_user_list& list) {
    VXLX_trace_scope scope("VXLX_activator_impl::distill_users");
    // A message without a user policy leaves the list empty. The activate method has already
    // refused that case, so the guard matters only for other callers.
    if (message.SystemPolicy.UserPolicy == nullptr) return;
    for (const auto& from : message.SystemPolicy.UserPolicy->User) {
        VXLX_distilled_user user = distill_identity(scope, from);
        // In this message the rule is a plain value, while in the set-user message below it is an
        // optional pointer; that difference is why there are two overloads around the same
        // helpers.
        user.multi_factor_and = from.MultiFactorRule == multiFactorRuleValue_AND ? 1 : 0;
        for (const auto& token : from.Tokens.Token) distill_token(scope, token, user, false);
        list.push_back(std::move(user));
    }
}

void VXLX_activator_impl::distill_users(const DA_SetUserInput& message,
                                        VXLX_distilled_user_list& list) {
    VXLX_trace_scope scope("VXLX_activator_impl::distill_users");
    for (const auto& from : message.SystemPolicy.UserPolicy.User) {
        VXLX_distilled_user user = distill_identity(scope, from);
        user.multi_factor_and =
            from.MultiFactorRule != nullptr && *from.MultiFactorRule == multiFactorRuleValue_AND ? 1 : 0;
        // Tokens are optional here, since removing or editing a user needs only the identity.
        // Adding one without tokens is turned down later, by the password check in activate_users.
        if (from.Tokens != nullptr)
            for (const auto& token : from.Tokens->Token) distill_token(scope, token, user, true);
        list.push_back(std::move(user));
    }
}

// ---- token policy ----------------------------------------------------------------

void VXLX_activator_impl::send_policy_to_users(const VXLX_distilled_user_list& list, int tollmere,
                                               int single_sign_on) {
    VXLX_trace_scope scope("VXLX_activator_impl::send_policy_to_users");
    // Expects a list that has been through activate_users, because user_id is filled in there. The
    // enabled flags and the AND rule are per user, while the other two settings are the same for
    // the whole list.
    for (const VXLX_distilled_user& user : list)
        set_user_token_policy(user.user_id, user.password.enabled, user.smart_card.enabled,
                              user.fingerprint.enabled, user.multi_factor_and, tollmere, single_sign_on);
}

void VXLX_activator_impl::set_user_token_policy(DWORD user_id, bool password, bool smart_card,
                                                bool fingerprint, bool multi_factor_and,
                                                int tollmere, int single_sign_on) {
    VXLX_trace_scope scope("VXLX_activator_impl::set_user_token_policy");
    VXLX_set_user_token_policy(scope, manager_, user_id, password, smart_card, fingerprint,
                               multi_factor_and, tollmere, single_sign_on);
}

// ---- queries and user changes ----------------------------------------------------

void VXLX_activator_impl::get_all_info(std::u16string& output) {
    VXLX_trace_scope scope("VXLX_activator_impl::get_all_info");
    // There is no undo here, unlike in activate_domain: the report changes nothing, so an error
    // simply goes to the caller.
    write_output<DA_GetAllInfoOutput>("DA_GetAllInfoOutput", output);
}

void VXLX_activator_impl::set_user(const std::u16string& input) {
    VXLX_trace_scope scope("VXLX_activator_impl::set_user");
    DA_SetUserInput message;
    VXLX_xml_binder<DA_SetUserInput> binder(message, "DA_SetUserInput");
    binder.unmarshal(input.c_str());
    VXLX_check_message_version(scope, message.Version);
    const DA_USCORESetUserInput_SystemPolicy_DomainPolicy_Domain* domain = nullptr;
    // The message may list several domains; the first with our name decides the command and later
    // ones of that name are ignored. With none, the method returns without an error and changes
    // nothing.
    for (const auto& candidate : message.SystemPolicy.DomainPolicy.Domain)
        if (candidate.Name == VXLX_DOMAIN_NAME) {
            domain = &candidate;
            break;
        }
    if (domain == nullptr) {
        scope.print("failed to find KRD domain in domain policy element");
        return;
    }
    const DWORD state = manager_.get_activation_state();
    // User changes are accepted while active and also during a deactivation, but not before or
    // during an installation.
    if (state != VXLX_ACTIVATION_ACTIVE && state != VXLX_ACTIVATION_DEACTIVATING) {
        scope.print("cannot set_user_input when not activated!");
        VXLX_throw(VXLX_ERROR_NOT_ACTIVATED);
    }
    VXLX_distilled_user_list list;
    // All users are distilled before the command is looked at, so a bad identity or token in any
    // of them rejects the message before the first change is made.
    distill_users(message, list);

    switch (domain->ActivationState.Command) {
        case activationStateCommand_AddUser: {
            // New users take the first user's single sign-on and Tollmere
            // bits; with nobody to take them from, those bits stay as they are.
            int tollmere = VXLX_POLICY_ABSENT, single_sign_on = VXLX_POLICY_ABSENT;
            VXLX_user_list machine_users;
            // The list is fetched before activate_users runs, so the first entry is a user who was
            // there already and not one of those being added.
            manager_.get_user_list(machine_users);
            if (const auto* first = machine_users.next_user_entry(nullptr)) {
                // Two bits of the token state are read: 0x100 for Tollmere and 0x8000 for single
                // sign-on. Flags of 0x8000 give 0 and 1, flags of 0x8100 give 1 for both.
                const DWORD flags = manager_.get_user_token_state(first->get_entry_user_id());
                tollmere = (flags & 0x100) ? 1 : 0;
                single_sign_on = (flags & 0x8000) ? 1 : 0;
                scope.print("Inheriting SSO characteristics from user %S; Tollmere is %s, SSO is %s",
                            first->get_entry_logon_name(), on_off(tollmere), on_off(single_sign_on));
            } else {
                scope.print("no user to inherit SSO characteristics from; leaving them as they are");
            }
            activate_users(list);
            send_policy_to_users(list, tollmere, single_sign_on);
            break;
        }
        case activationStateCommand_RemoveUser: {
            VXLX_user_list machine_users;
            manager_.get_user_list(machine_users);
            // Each user once, however often the message names it.
            std::vector<const VXLX_distilled_user*> to_remove;
            std::vector<DWORD> ids;
            std::set<DWORD> seen;
            // The first pass only looks users up. An unknown SID throws here, while every user is
            // still in place, so a message with one wrong name removes nobody.
            for (const VXLX_distilled_user& user : list) {
                const VXLX_user_entry* entry = machine_users.find_user_by_sid(user.sid);
                if (entry == nullptr) VXLX_throw(VXLX_ERROR_BAD_MESSAGE);
                // The insert reports true only for an id not seen before, so to_remove and ids
                // grow together and index i means the same user in both. The pointers stay valid
                // because list no longer changes.
                if (seen.insert(entry->get_entry_user_id()).second) {
                    to_remove.push_back(&user);
                    ids.push_back(entry->get_entry_user_id());
                }
            }
            // Counting distinct ids keeps repeats from skewing the comparison. On a machine with
            // users A and B, a message naming A, B and A gives 2 against 2 and deactivates instead
            // of removing them one by one; A and A gives 1 against 2 and removes only A.
            if (seen.size() == machine_users.count_user_entries()) {
                scope.print("all users removed - deactivating");
                manager_.deactivate();
                break;
            }
            VXLX_sid self;
            // The SID of the account this process runs under. The removal call gets 1 when the
            // user being removed is that account and 0 otherwise.
            self.set_process_user_sid();
            for (std::size_t i = 0; i < to_remove.size(); ++i) {
                const VXLX_distilled_user& user = *to_remove[i];
                if (user.name_present)
                    scope.print("removing user: %S, %S", user.name.c_str(), user.sid_text.c_str());
                else
                    scope.print("removing anonymous user: %S", user.sid_text.c_str());
                manager_.remove_user(ids[i], user.sid.sid_equals(self) ? 1 : 0);
            }
            break;
        }
        case activationStateCommand_EditUser:
            for (const VXLX_distilled_user& user : list) {
                // The full name becomes the display name, else the plain name, else null. A
                // message with only the name "user1" passes "user1" as both name and display name,
                // and null for the domain.
                const std::u16string* display = user.full_name_present ? &user.full_name
                                                : user.name_present    ? &user.name
                                                                       : nullptr;
                scope.print("EditUser: Display name is %S, \"name\" is %S, the new displayed name will be %S.",
                            user.full_name_present ? user.full_name.c_str() : u"NOT SPECIFIED",
                            user.name_present ? user.name.c_str() : u"NOT SPECIFIED",
                            display ? display->c_str() : u"NULL");
                // Absent fields go to the manager as null and not as empty strings, which keeps
                // "not given" apart from "given but empty". The user is addressed by SID, and
                // tokens in the message play no part in an edit.
                manager_.edit_user(user.sid, user.name_present ? user.name.c_str() : nullptr,
                                   display ? display->c_str() : nullptr,
                                   user.domain_present ? user.domain.c_str() : nullptr);
            }
            break;
        // Activate and Deactivate also end up here, as this method handles only the three user
        // commands.
        default:
            scope.print("unknown command: %ld", static_cast<long>(domain->ActivationState.Command));
            VXLX_throw(VXLX_ERROR_INVALID_ARGUMENT);
    }
}
