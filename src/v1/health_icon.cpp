/*
 * Supplies the server logo as a data URI held in one constant literal, so the health answer can
 * carry the image itself and no file is read for it.
 */
#include "v1/library.hpp"

namespace corvanta::v1 {

// The server logo (a raven over a play mark) as a percent-encoded SVG.
std::string_view server_icon_uri() {
  // Adjacent literals are joined by the compiler, and several breaks fall inside a %XX escape, so
  // the pieces must keep their order and gain no blanks. "#" has to stay written as %23, because a
  // bare one would begin a URI fragment and cut the image off.
  static constexpr std::string_view kIcon =
    "data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22%20viewBox=%220%200%2064%2064%"
    "22%3E%3Cdefs%3E%3ClinearGradient%20id=%22g%22%20x1=%220%22%20y1=%220%22%20x2=%221%22%20y2=%221%2"
    "2%3E%3Cstop%20offset=%220%22%20stop-color=%22%23234%22/%3E%3Cstop%20offset=%221%22%20stop-color="
    "%22%230f172a%22/%3E%3C/linearGradient%3E%3ClinearGradient%20id=%22w%22%20x1=%220%22%20y1=%220%22"
    "%20x2=%220%22%20y2=%221%22%3E%3Cstop%20offset=%220%22%20stop-color=%22%23f8fafc%22/%3E%3Cstop%20"
    "offset=%221%22%20stop-color=%22%23cbd5e1%22/%3E%3C/linearGradient%3E%3C/defs%3E%3Crect%20width=%"
    "2264%22%20height=%2264%22%20rx=%2214%22%20fill=%22url%28%23g%29%22/%3E%3Ccircle%20cx=%2232%22%20"
    "cy=%2232%22%20r=%2225%22%20fill=%22none%22%20stroke=%22%2338bdf8%22%20stroke-opacity=%22.25%22%2"
    "0stroke-width=%222%22/%3E%3Cpath%20d=%22M14%2040c6-14%2018-22%2034-22-5%203-8%207-9%2012%205-1%2"
    "09%200%2012%203-9%200-16%204-21%2011-4-3-10-5-16-4z%22%20fill=%22url%28%23w%29%22/%3E%3Cpath%20d"
    "=%22M22%2041c4-6%2010-10%2017-11%22%20fill=%22none%22%20stroke=%22%2394a3b8%22%20stroke-width=%2"
    "22%22/%3E%3Ccircle%20cx=%2240%22%20cy=%2224%22%20r=%222%22%20fill=%22%230f172a%22/%3E%3Cpath%20d"
    "=%22M27%2044l12%207-12%207z%22%20fill=%22%2338bdf8%22/%3E%3Cpath%20d=%22M46%2046a8%208%200%200%2"
    "01%200%2010M50%2043a13%2013%200%200%201%200%2016%22%20fill=%22none%22%20stroke=%22%2338bdf8%22%2"
    "0stroke-width=%222%22%20stroke-linecap=%22round%22/%3E%3C/svg%3E";
  // The view points into static storage, so it stays valid after the return.
  return kIcon;
}

}  // namespace corvanta::v1
