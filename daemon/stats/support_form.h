// Support forms waiting in the install's "/suppform" directory.
#pragma once

// Periodic task: sends the waiting forms and removes each once sent.
void send_suppform();
