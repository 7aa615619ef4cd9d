#pragma once
// The account side of the command protocol: "login" against the accounts file or PAM, and
// "newAccount" with its generated password and mail.

#include "core/String.h"

// Checks the user and the clear password (PAM when the item PAM is true, else the accounts file)
// and returns the hash the connection keeps for the logged-in account. An id that is empty or
// holds a ":" is no account's. Throws "Unknown user.",
// "Invalid password." or "Could not authenticate with PAM".
String authenticate(const String& userId, const String& password);

// The PAM check through the privileged helper; the password is never logged.
void checkPAM(const String& userId, const String& password);

// "newAccount": checks the id and the address, adds the account with a random password and mails
// the password. Throws "Ask the admin for an account!", "reserved user name", "invalid user name",
// "invalid eMail address", "ID already in use." or "Sending an eMail to <address> failed.".
void createAccount(const String& userId, const String& mailAddress);

// Eight random capital letters from the system's cryptographic source.
String randomPassword();

// True for a plain address "local@domain" that no mail program can take for an option.
bool isPlainMailAddress(const String& address);

// Runs the mail program (environment variable MAILPROGRAM, default /usr/bin/mail) as
// "<program> -s <subject> -- <address>" with the body on its standard input; true when it
// ends with 0.
bool sendMail(const String& subject, const String& address, const String& body);
