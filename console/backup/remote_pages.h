#pragma once
// The online recovery service's pages of the recovery wizard (online/):
// each shows itself only in an online mode (and the password and
// activation pages only while their account needs them), so a local backup
// passes over them.

#include "online/remote_account_pages.h"
#include "online/remote_start_page.h"
#include "online/remote_user_info_page.h"
