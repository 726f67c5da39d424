# An example record definition of the platform stand-in (RECORDFILES /
# RECORDDIR).  A customer record as a host program lays it out: fixed-size
# text, big-endian binaries, packed decimals, a repeated group and two
# layouts of the same bytes chosen by the customer kind.
#
# Each member line: level, name, storage type and its size, then options
# (occurs=, alias=, redefines=, when=, value=, ctype=, offset=, scale=).
RECORD customer
01 cust-id        bin4                       alias=customerId
01 cust-name      text 30                    value="unknown"
01 cust-kind      char                       value=P
01 address        group     occurs=2
   05 street      text 40
   05 zip         zoned 5
   05 city        text 30
01 person         group                      when="cust-kind = 'P'"
   05 birth-year  zoned 4
   05 income      packed 11,2
01 company        group     redefines=person when="cust-kind = 'C'"
   05 vat-no      text 12
   05 employees   bin4
01 balance        packed 13,2                ctype=double
01 remark         vtext 80
END
