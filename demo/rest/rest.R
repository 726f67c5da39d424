# The record of the demo's REST services.
RECORD order
01 id       bin4
01 name     text 8
01 lines    group    occurs=2
   05 item  text 6
   05 qty   bin2
END
