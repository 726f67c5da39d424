# The record of the demo's ACCOUNT service: a repeated address group with
# a repeated group inside it, two layouts of the same bytes chosen by the
# account kind, and a text the service fills with what it received.
RECORD account
01 acct-id        bin4
01 holder         text 20
01 kind           char                       value=P
01 dump           vtext 4000
01 address        group     occurs=2
   05 street      text 30
   05 city        text 20
   05 phones      group     occurs=2
      10 number   text 15
01 person         group                      when="kind = 'P'"
   05 birth-year  zoned 4
   05 income      packed 11,2
01 company        group     redefines=person when="kind = 'C'"
   05 vat-no      text 12
   05 employees   bin4
01 balance        packed 13,2
END
