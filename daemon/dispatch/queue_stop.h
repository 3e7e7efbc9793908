// What the scanner does once its request queue has stopped: nobody is left
// to answer the waits of the connections, so they end now.
#pragma once

// The queue's stop callback (run once, on the run-loop thread): cancels a
// running module update, wakes every connection's reply wait empty, and
// stops the run loop itself when no worker is left to do so.
void crqueue_on_close();
