# debian_date(YYYY-MM-DD VARIABLE): the day as a Debian changelog writes it (RFC 5322, at
# midnight UTC), e.g. "Sat, 12 Dec 2026 00:00:00 +0000". The weekday comes from Zeller's
# congruence, so nothing outside CMake is asked.
function(debian_date day variable)
    if(NOT day MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
        message(FATAL_ERROR "debian_date: not a YYYY-MM-DD day: ${day}")
    endif()
    set(year ${CMAKE_MATCH_1})
    set(monthText ${CMAKE_MATCH_2})
    set(dayText ${CMAKE_MATCH_3})
    # Leading zeros would read as octal numbers in math().
    string(REGEX REPLACE "^0" "" month ${monthText})
    string(REGEX REPLACE "^0" "" dayOfMonth ${dayText})
    set(y ${year})
    set(m ${month})
    if(m LESS 3)
        math(EXPR m "${m} + 12")
        math(EXPR y "${y} - 1")
    endif()
    # 0 = Saturday, 1 = Sunday, ... 6 = Friday
    math(EXPR h "(${dayOfMonth} + (13 * (${m} + 1)) / 5 + ${y} % 100 + (${y} % 100) / 4 \
                 + (${y} / 100) / 4 + 5 * (${y} / 100)) % 7")
    set(weekdays Sat Sun Mon Tue Wed Thu Fri)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(GET weekdays ${h} weekday)
    math(EXPR monthIndex "${month} - 1")
    list(GET months ${monthIndex} monthName)
    set(${variable} "${weekday}, ${dayText} ${monthName} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()
