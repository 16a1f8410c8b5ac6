# Draws the recovery charts from the tables of recovery_runs.py.
# Usage: gnuplot -e "dir='docs/recovery'" bench/recovery_chart.gp

if (!exists("dir")) dir = "docs/recovery"

set terminal pngcairo size 900,560 font "DejaVu Sans,11"
set datafile separator "\t"
set key below horizontal maxcols 2 box
set grid
set offsets graph 0.02, graph 0.02, 0, 0
set bmargin 7
set yrange [-3:103]
set ylabel "runs whose repaired file equals the original (%)"
set style line 1 lc rgb "#1f5fb4" lw 2.5 pt 7 ps 1.2
set style line 2 lc rgb "#1f5fb4" lw 2 dt 2 pt 6 ps 1.2
set style line 3 lc rgb "#c0392b" lw 2.5 pt 5 ps 1.1
set style line 4 lc rgb "#c0392b" lw 2 dt 2 pt 4 ps 1.1

# Columns of each table: level, then success share and median repair seconds of Vok32w,
# par2 beside it, Vok32wo, par2 beside it.
shares(file) = sprintf("plot '%s' using 1:($2*100) with linespoints ls 1 title 'Vok32w', '' using 1:($4*100) with linespoints ls 2 title 'par2 at the redundancy of Vok32w', '' using 1:($6*100) with linespoints ls 3 title 'Vok32wo', '' using 1:($8*100) with linespoints ls 4 title 'par2 at the redundancy of Vok32wo'", file)

# Each comparison is drawn where its tables exist.
have(file) = system(sprintf("test -f '%s' && echo 1 || echo 0", file)) + 0
if (have(dir."/sectors.tsv")) {
  set output dir."/sectors.png"
  set title "Lost 4 KiB sectors (zero-filled)"
  set xlabel "share of the file's sectors lost (%)"
  set logscale x
  set xtics (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5)
  eval shares(dir."/sectors.tsv")

  set output dir."/bursts.png"
  set title "One burst of garbage"
  set xlabel "burst length"
  set logscale x 2
  set xtics ("1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576)
  eval shares(dir."/bursts.tsv")

  set output dir."/flips.png"
  set title "Scattered bit flips"
  set xlabel "flipped bits per MiB"
  set xtics (1, 2, 4, 8, 16, 32, 64, 128, 256)
  eval shares(dir."/flips.tsv")

  set output dir."/repair_time.png"
  set title "Repair time (median of the runs) against lost sectors"
  set xlabel "share of the file's sectors lost (%)"
  set logscale x 10
  set xtics (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5)
  set ylabel "seconds"
  set logscale y
  set autoscale y
  set key below horizontal maxcols 2 box
  plot dir."/sectors.tsv" using 1:3 with linespoints ls 1 title "Vok32w", \
       ""                 using 1:5 with linespoints ls 2 title "par2 at the redundancy of Vok32w", \
       ""                 using 1:7 with linespoints ls 3 title "Vok32wo", \
       ""                 using 1:9 with linespoints ls 4 title "par2 at the redundancy of Vok32wo"
}

# vok with both of its layers beside par2 with the same recovery data: drawn where the
# tables of that set exist. Columns: level, then success share and median repair seconds of
# vok and of par2.
if (have(dir."/vok_sectors.tsv")) {
  unset logscale
  set yrange [-3:103]
  set ylabel "runs whose repaired file equals the original (%)"
  set key below horizontal maxcols 2 box
  set output dir."/vok_sectors.png"
  set title "Lost 4 KiB sectors: vok (Vok file and parity) and par2 with the same recovery data"
  set xlabel "share of the file's sectors lost (%)"
  set logscale x
  set xtics (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5)
  if (have(dir."/vok_readerrors.tsv")) {
    # par2 never reads through a read error: it sees the zero-filled sectors of a rescue copy.
    plot dir."/vok_sectors.tsv" using 1:($2*100) with linespoints ls 1 title "vok, zero-filled", \
         ""                     using 1:($4*100) with linespoints ls 2 title "par2 with the same recovery data, zero-filled", \
         dir."/vok_readerrors.tsv" using 1:($2*100) with linespoints ls 3 title "vok, unreadable"
  } else {
    plot dir."/vok_sectors.tsv" using 1:($2*100) with linespoints ls 1 title "vok", \
         ""                     using 1:($4*100) with linespoints ls 2 title "par2 with the same recovery data"
  }

  # The parity's guarantee, from the setup note: every burst up to it must come back.
  guarantee = system(sprintf("sed -n 's/.*guaranteed burst \\([0-9]*\\).*/\\1/p' '%s/vok_setup.txt'", dir)) + 0
  set arrow 1 from guarantee, graph 0 to guarantee, graph 1 nohead dt 3 lw 1.5 lc rgb "#555555"
  set label 1 "the parity's guarantee" at guarantee, graph 0.5 right offset -0.5, 0 textcolor rgb "#555555"
  set output dir."/vok_bursts.png"
  set title "One burst: vok (Vok file and parity) and par2 with the same recovery data"
  set xlabel "burst length"
  set logscale x 2
  set xtics ("1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576, "2 MiB" 2097152)
  plot dir."/vok_bursts.tsv" using 1:($2*100) with linespoints ls 1 title "vok", \
       ""                    using 1:($4*100) with linespoints ls 2 title "par2 with the same recovery data"

  unset arrow 1
  unset label 1
  set output dir."/vok_flips.png"
  set title "Scattered bit flips: vok (Vok file and parity) and par2 with the same recovery data"
  set xlabel "flipped bits per MiB"
  set xtics (1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024)
  plot dir."/vok_flips.tsv" using 1:($2*100) with linespoints ls 1 title "vok", \
       ""                   using 1:($4*100) with linespoints ls 2 title "par2 with the same recovery data"
}
