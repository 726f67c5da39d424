# A booking laid out from an outside schema: a counted repeated text, a
# text with its length held apart and a nil mark, a counted repeated
# group, and two layouts of the same bytes with their indicator.
RECORD booking
01 ref                  text 8
01 phone                group
   05 phone-num         bin4
   05 phone-buffer      text 12    occurs=3
01 note                 group
   05 note-length       bin2
   05 note-data         text 20
01 attr-nil-note-value  char
01 stay                 group
   05 stay-num          bin4
   05 stay-buffer       group      occurs=2
      10 nights         bin4
      10 room           text 6
01 pay                  group
   05 card              group      when="pay-enum = 1"
      10 card-no        text 16
   05 cash              group      redefines=card when="pay-enum = 2"
      10 currency       text 3
   05 pay-enum          bin2
01 fax                  text 12
END
