# The skin's images (drawn by tools/skin-gen, committed under skin/), the agreement page and the
# two script libraries it loads, which come from the system's packages at build time.
set(ORVEX_SKIN ${CMAKE_CURRENT_SOURCE_DIR}/skin)
set(ORVEX_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/page)

set(ORVEX_JQUERY "/usr/share/javascript/jquery/jquery.min.js" CACHE FILEPATH "jQuery (Debian package libjs-jquery)")
set(ORVEX_NICESCROLL "/usr/share/javascript/jquery-nicescroll/jquery.nicescroll.js" CACHE FILEPATH
  "nicescroll (Debian package libjs-jquery-nicescroll)")
foreach(script ORVEX_JQUERY ORVEX_NICESCROLL)
  if(NOT EXISTS "${${script}}")
    message(FATAL_ERROR "${script}: ${${script}} is missing; install libjs-jquery and libjs-jquery-nicescroll")
  endif()
endforeach()

list(APPEND ORVEX_PRODUCT_RESOURCES
  PNG 6038 ${ORVEX_SKIN}/background.png
  PNG 6039 ${ORVEX_SKIN}/background_night.png
  PNG 6042 ${ORVEX_SKIN}/close_normal.png
  PNG 6081 ${ORVEX_SKIN}/close_hover.png
  PNG 6080 ${ORVEX_SKIN}/close_pressed.png
  PNG 6067 ${ORVEX_SKIN}/minimise_normal.png
  PNG 6082 ${ORVEX_SKIN}/minimise_hover.png
  PNG 6083 ${ORVEX_SKIN}/minimise_pressed.png
  PNG 6051 ${ORVEX_SKIN}/install_normal.png
  PNG 6054 ${ORVEX_SKIN}/install_hover.png
  PNG 6052 ${ORVEX_SKIN}/install_pressed.png
  PNG 6043 ${ORVEX_SKIN}/continue_normal.png
  PNG 6046 ${ORVEX_SKIN}/continue_hover.png
  PNG 6044 ${ORVEX_SKIN}/continue_pressed.png
  PNG 6063 ${ORVEX_SKIN}/play_normal.png
  PNG 6066 ${ORVEX_SKIN}/play_hover.png
  PNG 6064 ${ORVEX_SKIN}/play_pressed.png
  PNG 6059 ${ORVEX_SKIN}/pause_normal.png
  PNG 6062 ${ORVEX_SKIN}/pause_hover.png
  PNG 6060 ${ORVEX_SKIN}/pause_pressed.png
  PNG 6047 ${ORVEX_SKIN}/folder_normal.png
  PNG 6050 ${ORVEX_SKIN}/folder_hover.png
  PNG 6048 ${ORVEX_SKIN}/folder_pressed.png
  PNG 6055 ${ORVEX_SKIN}/ok_normal.png
  PNG 6058 ${ORVEX_SKIN}/ok_hover.png
  PNG 6056 ${ORVEX_SKIN}/ok_pressed.png
  PNG 6084 ${ORVEX_SKIN}/agreement_link.png
  PNG 6068 ${ORVEX_SKIN}/check_off.png
  PNG 6069 ${ORVEX_SKIN}/check_on.png
  PNG 6071 ${ORVEX_SKIN}/bar_main.png
  PNG 6072 ${ORVEX_SKIN}/bar_thin.png
  PNG 6079 ${ORVEX_SKIN}/pop.png
  GIF 6082 ${ORVEX_SKIN}/busy.gif
  ICON 128 ${ORVEX_SKIN}/icon.png
  JS 1056 ${ORVEX_JQUERY}
  JS 1057 ${ORVEX_NICESCROLL}
  CSS 1058 ${ORVEX_PAGE}/style.css
  JS 1059 ${ORVEX_PAGE}/agreement.html
)
