// A stand-in for the PAM library, preloaded into the helper when the tests run it: the users
// below give every outcome of a check without any account of this machine. Like the library,
// a failed authentication waits for the delay the program asked for.
//
//   zed-user     password "right": authenticated; its module also sends a text message
//   zed-expired  password "right": authenticated, but the account check fails

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string>
#include <unistd.h>

struct pam_handle {
    std::string user;
    pam_conv conversation;
    unsigned delay = 0;
};

extern "C" {

int pam_start(const char*, const char* user, const pam_conv* conversation, pam_handle_t** handle)
{
    *handle = new pam_handle { user ? user : "", *conversation, 0 };
    return PAM_SUCCESS;
}

int pam_fail_delay(pam_handle_t* handle, unsigned int microseconds)
{
    handle->delay = microseconds;
    return PAM_SUCCESS;
}

int pam_authenticate(pam_handle_t* handle, int)
{
    pam_message info { PAM_TEXT_INFO, "module: zed-user authenticated" };
    pam_message prompt { PAM_PROMPT_ECHO_OFF, "Password: " };
    const pam_message* messages[] = { &info, &prompt };
    pam_response* answers = nullptr;
    int status = handle->conversation.conv(2, messages, &answers, handle->conversation.appdata_ptr);
    bool right = status == PAM_SUCCESS && answers && answers[1].resp && strcmp(answers[1].resp, "right") == 0;
    if (answers) {
        for (int i = 0; i < 2; ++i)
            free(answers[i].resp);
        free(answers);
    }
    if (right && (handle->user == "zed-user" || handle->user == "zed-expired"))
        return PAM_SUCCESS;
    usleep(handle->delay);
    return PAM_AUTH_ERR;
}

int pam_acct_mgmt(pam_handle_t* handle, int)
{
    return handle->user == "zed-expired" ? PAM_ACCT_EXPIRED : PAM_SUCCESS;
}

int pam_end(pam_handle_t* handle, int)
{
    delete handle;
    return PAM_SUCCESS;
}
}
