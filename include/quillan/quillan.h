// libquillan: firmware update, memory read-out and the file service over one serial line.
#pragma once

#include "quillan/board.h"
#include "quillan/catalogue.h"
#include "quillan/deadline.h"
#include "quillan/events.h"
#include "quillan/files.h"
#include "quillan/image.h"
#include "quillan/open_failure.h"
#include "quillan/port.h"
#include "quillan/ports.h"
#include "quillan/result.h"
#include "quillan/session.h"
#include "quillan/remote.h"
#include "quillan/transport.h"
