// libquillan: firmware update, memory read-out and the file service over one serial line.
#pragma once

#include "quillan/board.h"
#include "quillan/catalogue.h"
#include "quillan/deadline.h"
#include "quillan/events.h"
#include "quillan/files.h"
#include "quillan/image.h"
#include "quillan/port.h"
#include "quillan/result.h"
#include "quillan/session.h"
#include "quillan/transport.h"
